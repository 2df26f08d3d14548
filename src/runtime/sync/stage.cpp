/*
 * Turns a comma-separated list of stage names into Stage values, stopping at the first piece that
 * names no stage.
 */
#include "runtime/sync/stage.hpp"

#include "runtime/sync/error.hpp"
#include "runtime/util/unicode.hpp"

namespace tarv::sync {

Expected<std::vector<Stage>, SyncError> parse_stage_list(std::string_view text) {
  std::vector<Stage> stages;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // With no comma left, the rest of the text is the last piece. So "run," ends with an empty
    // piece, which fails.
    const std::string_view piece =
        util::trim_white_space(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                  : comma - start));
    if (piece == "pre") {
      stages.push_back(Stage::Pre);
    } else if (piece == "run") {
      stages.push_back(Stage::Run);
    } else if (piece == "post") {
      stages.push_back(Stage::Post);
    } else {
      return fail(SyncError(SyncError::Code::StageNotDefined, std::string(piece)));
    }
    // The loop breaks only after the last piece has been checked. An empty text is therefore one
    // empty piece, and it fails.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return stages;
}

}  // namespace tarv::sync
