#include "runner/cli/command.h"

namespace tervok::runner {

std::string database_error_text(const DatabaseError& e) {
  std::string text = e.what();
  if (!e.backend_message().empty() && text.find(e.backend_message()) == std::string::npos) {
    text += ": " + e.backend_message();
  }
  return text;
}

}  // namespace tervok::runner
