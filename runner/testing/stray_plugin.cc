// A plug-in for the runner's tests whose rows are not the run's: for every
// loan it posts one row, concept "XTRA", amount 1, through the host's
// GLO:TAB_N entry buffer, and nothing else: it asks the host for nothing.
#include <mutex>

#include "host/records.h"
#include "host/services.h"

extern "C" __attribute__((visibility("default"))) void TERVOK(void) {
  using namespace tervok;
  // Postings of runs on different threads share the one entry buffer.
  static std::mutex posting;
  std::lock_guard<std::mutex> hold(posting);
  unsigned char* entry = dunmar_tab_n_entry();
  store_terminated(entry + host::tab_n::Concepto.offset, host::tab_n::Concepto.width, "XTRA");
  host::write_real(entry, host::tab_n::Importe.offset, 1.0);
  dunmar_tab_n_append();
}
