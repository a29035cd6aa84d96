// The completion adapters for bash, zsh and fish, stored whole and printed
// unchanged. The program's name is written in them as "vez".
#pragma once

#include <string_view>

namespace vez {

extern const std::string_view kBashCompletionAdapter;
extern const std::string_view kZshCompletionAdapter;
extern const std::string_view kFishCompletionAdapter;

}  // namespace vez
