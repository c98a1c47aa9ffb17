// Posting a row to GLO:TAB_N.
#include <cmath>
#include <mutex>

#include "host/records.h"
#include "host/services.h"
#include "run/loan_run.h"

// Optional in a host (host/services.h): a weak reference, null when the
// host does not define it.
extern "C" int dunmar_tab_n_per_thread(void) __attribute__((weak));

namespace tervok::run {

namespace {
// In a host that keeps one entry buffer and queue for the whole process, a
// posting is three actions on that one object: one lock keeps postings of
// runs on different threads from interleaving.
std::mutex& posting_lock() {
  static std::mutex lock;
  return lock;
}

// True when the host says its entry buffer and queue are the calling
// thread's own: then no other thread can come between the three actions,
// and the lock would only make the threads wait for one another.
bool host_posts_per_thread() {
  return dunmar_tab_n_per_thread != nullptr && dunmar_tab_n_per_thread() != 0;
}

// Sets Concepto and Importe of the entry buffer and appends it.
void write_entry_and_append(std::string_view concepto, double importe) {
  unsigned char* entry = dunmar_tab_n_entry();
  store_terminated(entry + host::tab_n::Concepto.offset, host::tab_n::Concepto.width, concepto);
  host::write_real(entry, host::tab_n::Importe.offset, importe);
  dunmar_tab_n_append();
}
}  // namespace

void post(RunState& s, std::string_view concepto, double importe) {
  if (is_blank(concepto) || !std::isfinite(importe) || !(importe > 0)) return;
  if (host_posts_per_thread()) {
    write_entry_and_append(concepto, importe);
  } else {
    std::lock_guard<std::mutex> hold(posting_lock());
    write_entry_and_append(concepto, importe);
  }
  if (s.observer) {
    s.observer->on_post(s, concepto.substr(0, host::tab_n::Concepto.width - 1),
                        importe);
  }
}

}  // namespace tervok::run
