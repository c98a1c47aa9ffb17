// The plug-in's one exported function: the host's entry into the run.
#include "run/loan_run.h"

extern "C" __attribute__((visibility("default"))) void TERVOK(void) {
  tervok::run::run_loan(nullptr);
}
