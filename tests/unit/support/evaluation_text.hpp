// Test helper: an evaluation's outcome as the compact JSON text of its
// result (keys in declaration order), the error passed through.
#pragma once

#include <string>
#include <utility>

#include "runtime/evaluate/error.hpp"
#include "runtime/storage/records.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::test {

inline Expected<std::string, evaluate::EvaluateError> evaluation_text(
    Expected<evaluate::AssetEvalResult, evaluate::EvaluateError> outcome) {
  if (!outcome) return fail(std::move(outcome).error());
  auto text = evaluate::to_compact_json(*outcome);
  if (!text) return fail(evaluate::EvaluateError::serialization(text.error().display()));
  return std::move(text).value();
}

}  // namespace tarv::test
