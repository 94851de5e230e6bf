#pragma once

#include <string>

namespace qvj::diagnostic {

// `text` as a JSON string: quotes, backslashes and control bytes escaped,
// well-formed UTF-8 kept, every other byte escaped as \u00XX. Null quotes as "".
std::string jsonQuote(const char* text);
void appendJsonQuoted(std::string& out, const char* text);

}  // namespace qvj::diagnostic
