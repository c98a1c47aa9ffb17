// Posting a row to GLO:TAB_N.
#include <cmath>
#include <mutex>

#include "host/records.h"
#include "host/services.h"
#include "run/loan_run.h"

namespace tervok::run {

namespace {
// The entry buffer and queue are one object for the whole process, and a
// posting is three actions on it: one lock keeps postings of runs on
// different threads from interleaving.
std::mutex& posting_lock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

void post(RunState& s, std::string_view concepto, double importe) {
  if (is_blank(concepto) || !std::isfinite(importe) || !(importe > 0)) return;
  {
    std::lock_guard<std::mutex> hold(posting_lock());
    unsigned char* entry = dunmar_tab_n_entry();
    store_terminated(entry + host::tab_n::Concepto.offset,
                     host::tab_n::Concepto.width, concepto);
    host::write_real(entry, host::tab_n::Importe.offset, importe);
    dunmar_tab_n_append();
  }
  if (s.observer) {
    s.observer->on_post(s, concepto.substr(0, host::tab_n::Concepto.width - 1),
                        importe);
  }
}

}  // namespace tervok::run
