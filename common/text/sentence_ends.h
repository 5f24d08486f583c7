// Where a sentence of written speech ends, shared by every reader that cuts text into sentences.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

// Whether the full stop at byte `dot` of `text` closes a short form, which ends no sentence: a
// title ("Mr.", "Dr."), "e.g.", "i.e.", "a.m.", "p.m.", "vs.", an initial ("J. Smith"), or "No."
// before a number. A decimal or a clock time has no blank after its point and needs no test.
bool short_form_dot(std::string_view text, std::size_t dot);

}  // namespace text
