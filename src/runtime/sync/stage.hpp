// The three stages of a sync, in the order they run.
#pragma once

#include <string_view>
#include <vector>

#include "runtime/util/expected.hpp"

namespace tarv::sync {

enum class Stage { Pre, Run, Post };

// "pre", "run" or "post".
constexpr std::string_view stage_text(Stage s) {
  switch (s) {
    case Stage::Pre: return "pre";
    case Stage::Run: return "run";
    case Stage::Post: return "post";
  }
  return "run";
}

struct SyncError;

// Parses a comma-separated stage list ("run, pre"): each piece trimmed of
// white space must be exactly "pre", "run" or "post". Order and
// duplicates are kept. The first other piece (an empty one included)
// fails with StageNotDefined.
Expected<std::vector<Stage>, SyncError> parse_stage_list(std::string_view text);

}  // namespace tarv::sync
