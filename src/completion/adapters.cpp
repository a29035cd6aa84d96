// The shell adapters printed by `vez completion bash|zsh|fish`: each one runs
// `vez completion` with a hidden request form on every completion request and
// hands the NUL-terminated records to its shell. All intelligence stays in the
// program; the adapters keep no state.
//
// What each shell needs besides: bash reads the records byte by byte, in
// the C locale for the whole read (in a UTF-8 locale its `read` takes the
// NUL after a value ending in the lead byte of a character for part of it,
// and loses the value; switching the locale for each record would cost more
// than the read), and handles them in the user's locale; zsh and fish
// hand the program the words as the command will see them, quotes and
// backslashes removed (zsh's words and fish's current token keep them as
// typed), and zsh leaves a typed ~ or ~user/ unquoted.
#include "completion/adapters.h"

namespace vez {

const std::string_view kBashCompletionAdapter = R"ADAPTER(# vez dynamic completion
_vez_read_records() {
    local LC_ALL=C record
    while IFS= read -r -d '' record; do
        records+=("$record")
    done
}
_vez_complete() {
    local record kind no_space=0 details=0 width
    local -a records=()
    [[ ${COMP_TYPE-} == 63 ]] && details=1
    COMPREPLY=()
    _vez_read_records < <(VEZ_COMPLETION_DETAILS=$details command vez completion __complete-bash "${COMP_WORDS[COMP_CWORD]-}" -- "${COMP_LINE:0:COMP_POINT}")
    for record in "${records[@]}"; do
        kind=${record:0:1}
        if [[ $kind == d && $details == 1 ]]; then
            # A row wider than half the terminal forces one match per line.
            width=$(( ${COLUMNS:-80} / 2 + 1 ))
            printf -v record '%-*s' "$width" "${record:1}"
            COMPREPLY+=("$record")
        elif [[ $kind != d ]]; then
            COMPREPLY+=("${record:1}")
        fi
        [[ $kind == p ]] && no_space=1
    done
    if (( details )); then
        compopt +o filenames -o nosort 2>/dev/null || true
    else
        compopt -o filenames 2>/dev/null || true
    fi
    (( no_space )) && compopt -o nospace 2>/dev/null || true
}
complete -F _vez_complete vez
)ADAPTER";

const std::string_view kZshCompletionAdapter = R"ADAPTER(#compdef vez
_vez_complete() {
    local record kind description typed=$PREFIX
    local -a values prefixes descriptions prefix_descriptions line
    line=("${(Q)words[@]}")
    line[CURRENT]=${(Q)PREFIX}${(Q)SUFFIX}
    while IFS= read -r -d $'\0' record; do
        kind=${record[1]}
        IFS= read -r -d $'\0' description || break
        if [[ $kind == p ]]; then
            prefixes+=("${record[2,-1]}")
            prefix_descriptions+=("$description")
        else
            values+=("${record[2,-1]}")
            descriptions+=("$description")
        fi
    done < <(VEZ_COMPLETION_DETAILS=1 command vez completion __complete zsh "$((CURRENT - 1))" -- "${line[@]}")
    if compset -P 1 '\~*/'; then
        typed=${typed[1,$#typed-$#PREFIX]}
        values=("${values[@]#$typed}")
        prefixes=("${prefixes[@]#$typed}")
    fi
    (( ${#values} )) && compadd -l -d descriptions -- "${values[@]}"
    (( ${#prefixes} )) && compadd -l -d prefix_descriptions -S '' -- "${prefixes[@]}"
}
compdef _vez_complete vez
)ADAPTER";

const std::string_view kFishCompletionAdapter = R"ADAPTER(# vez dynamic completion
function __vez_complete
    set -l words (commandline -opc)
    set -l index (count $words)
    set -l current (commandline -ct | string unescape)
    VEZ_COMPLETION_DETAILS=1 command vez completion __complete fish $index -- $words "$current" | string split0
end
complete -c vez -f -a '(__vez_complete)'
)ADAPTER";

}  // namespace vez
