/*
 * Converts an explanation to JSON text and back through the by-name codec; reading reports bad
 * input as an Unreadable value instead of throwing.
 */
#include "runner/explain/json.h"

#include "runner/explain/facts_codec.h"

namespace tervok::runner {

std::string explanation_json(const Explanation& e) {
  codec::Json j = codec::Json::object();
  j["version"] = kFactsVersion;
  codec::NamedWriter w{j};
  fields(w, e);
  return j.dump(-1, ' ', false, codec::Json::error_handler_t::replace);
}

ExplanationRead parse_explanation_json(std::string_view text) {
  try {
    const codec::Json j = codec::Json::parse(text);
    if (!j.is_object()) return Unreadable{"not an object"};
    // A missing version is accepted, as is one equal to kFactsVersion; a version held as text
    // makes get throw, which the catch below turns into Unreadable.
    if (const auto v = j.find("version"); v != j.end() && v->get<int>() > kFactsVersion) {
      return Unreadable{"made by a later version (" + v->dump() + ")"};
    }
    SavedExplanation read;
    codec::read_named(j, read.facts);
    return read;
  } catch (const std::exception& ex) {
    return Unreadable{ex.what()};
  }
}

}  // namespace tervok::runner
