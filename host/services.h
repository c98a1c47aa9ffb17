// The services a host hands the loan run, and thin C++ wrappers over them.
//
// The functions declared extern "C" below are the host's and the sibling
// utility library's: the plug-in leaves them undefined and they resolve from
// the host process at load time. A host (the runner, a test's fake host, a
// C program) defines every one of them, with exactly these signatures.
//
// One function is optional: dunmar_tab_n_per_thread. The plug-in refers to
// it weakly and asks it before each posting; a host that does not define it
// keeps the one process-wide entry buffer and queue.
//
// Contract, as every host honours it:
//   - Records come back as pointers to the calling thread's own instances,
//     which the host owns and keeps valid for the whole run.
//   - The GLO:TAB_N entry buffer and queue are one object for the process,
//     unless the host defines dunmar_tab_n_per_thread and it answers nonzero
//     (below).
//   - A text a function returns stays valid until the next call of the same
//     function on the same thread; callers copy what they keep.
//   - Every text passed either way is NUL-terminated.
//   - dunmar_stop may end the process; when it returns, the run goes on.
//
// The wrappers are not noexcept: should a host written in C++ let an
// exception out of one of its services, it travels up to the run's entry,
// which contains it, as it does for a direct call of any other service.
#ifndef TERVOK_HOST_SERVICES_H_
#define TERVOK_HOST_SERVICES_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Host data services */
enum dunmar_record {
  DUNMAR_MSP = 0, DUNMAR_CMP = 1, DUNMAR_CPR = 2,
  DUNMAR_TNM = 3, DUNMAR_LIB = 4, DUNMAR_RRU = 5
};
unsigned char *dunmar_record(int record);    /* the calling thread's instance */
unsigned char *dunmar_tab_n_entry(void);     /* GLO:TAB_N entry buffer, one per process */
void dunmar_tab_n_append(void);              /* append a copy of the entry buffer */
/* Optional. Nonzero: dunmar_tab_n_entry returns the calling thread's own
   buffer and dunmar_tab_n_append appends the calling thread's entry and may
   be called on several threads at once, so the plug-in posts without its
   process-wide lock. The same answer for the whole life of the process. */
int dunmar_tab_n_per_thread(void);
void dunmar_lib_sql(const char *statement);  /* pass-through statement on the calling thread's LIB */
const char *dunmar_lib_error(void);          /* after dunmar_lib_sql: blank on success */
const char *dunmar_lib_backend_error(void);  /* the database's own message on failure */
int dunmar_lib_next(void);                   /* 0: next row fetched into LIB:RECORD; other: none */
void dunmar_rru_append(void);                /* append RRU:RECORD to the trace file */
void dunmar_stop(const char *text);          /* modal stop prompt; may end the process */
void dunmar_set_clipboard(const char *text);

/* Sibling utility library */
const char *LEERVSV(const char *name, unsigned char flag, const char *description,
                    const char *type, const char *default_value);
const char *VARCPTGEN(const char *concept_code, const char *text1, const char *text2,
                      const char *name, unsigned char flag);
double O_SLDMSP(const char *loan, const char *concept_code, unsigned char flag1,
                unsigned char flag2);
int32_t O_FCHCOMERCIAL(int32_t day, int32_t days, const char *direction);
const char *FNSQLFMT(const char *value);

#ifdef __cplusplus
}  // extern "C"

#include <string_view>

#include "common/rounding.h"

namespace tervok::host {

// A null text from the host reads as empty.
inline std::string_view text_or_empty(const char* text) noexcept {
  return text ? std::string_view(text) : std::string_view();
}

// Returns the calling thread's instance of `record`.
inline unsigned char* record(int which) {
  return dunmar_record(which);
}

// Returns the outstanding balance of `loan` for `concept`; a non-finite
// answer counts as nothing owed (0).
inline double balance(const char* loan, const char* concept_code) {
  return finite_or_zero(O_SLDMSP(loan, concept_code, 0, 0));
}

// Returns the value of the setting `name`, or `default_value`.
inline std::string_view setting(const char* name, const char* description,
                                const char* type,
                                const char* default_value) {
  return text_or_empty(LEERVSV(name, 0, description, type, default_value));
}

// Returns the setting `name` kept for payroll concept `concept`.
inline std::string_view concept_setting(const char* concept_code, const char* name) {
  return text_or_empty(VARCPTGEN(concept_code, "No", "No", name, 0));
}

}  // namespace tervok::host

#endif  // __cplusplus

#endif  // TERVOK_HOST_SERVICES_H_
