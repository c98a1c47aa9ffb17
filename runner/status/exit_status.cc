#include "runner/status/exit_status.h"

#include <iostream>

#include "runner/db/connection_target.h"
#include "runner/db/database.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

Failure failure_of(const std::exception& e) {
  if (const auto* db = dynamic_cast<const DatabaseError*>(&e)) {
    std::string message = db->what();
    // A connection failure's message holds the server's text already.
    if (!db->backend_message().empty() && message.find(db->backend_message()) == std::string::npos) {
      message += ": " + db->backend_message();
    }
    return {ExitStatus::kBadData, message};
  }
  if (dynamic_cast<const DataError*>(&e) || dynamic_cast<const BookRefusal*>(&e)) {
    return {ExitStatus::kBadData, e.what()};
  }
  if (dynamic_cast<const EnginesDisagree*>(&e)) return {ExitStatus::kEnginesDisagree, e.what()};
  return {ExitStatus::kBadData, std::string("unexpected failure: ") + e.what()};
}

ExitStatus print_failure(const Failure& f, const std::string& who, const std::string& tail) {
  // A message may repeat a target or a text that holds a password, whatever
  // the target turned out to be.
  std::cerr << who << ": " << redacted(f.message) << tail << "\n";
  return f.status;
}

}  // namespace tervok::runner
