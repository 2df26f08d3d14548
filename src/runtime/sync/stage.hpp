// The three stages of a sync, in the order they run.
#pragma once

#include <string_view>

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

}  // namespace tarv::sync
