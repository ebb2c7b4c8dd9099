# bash completion for volpull.exe and volpush.exe; installed once under each name, so that
# bash-completion's loader finds it by the command's name.

_quillfen_volume_tool()
{
    local cur prev words cword split
    _init_completion -s || return

    if [[ $prev == --list-volumes ]] && $split; then
        COMPREPLY=($(compgen -W 'tsv' -- "$cur"))
        return
    fi
    # A set is a folder.
    if [[ $prev == --export || $prev == --import ]]; then
        _filedir -d
        return
    fi
    if [[ $cur == -* ]]; then
        # The options as the tool's own --help lists them, so that new ones complete too.
        COMPREPLY=($(compgen -W '$(_parse_help "$1")' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi
    _filedir
} &&
    complete -F _quillfen_volume_tool volpull.exe volpush.exe

# ex: filetype=sh
