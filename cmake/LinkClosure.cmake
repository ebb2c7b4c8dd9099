# quillfen_check_link_closure(TARGET ALLOWED item...): once the whole project is configured,
# fails the configuration when TARGET links, directly or through any library it links, anything
# that is not ALLOWED. It keeps the root program's code what it is meant to be: a link to the
# copying, the tools' command line or the window is refused by name, with the path it came by.

function(quillfen_check_link_closure target)
    cmake_parse_arguments(PARSE_ARGV 1 closure "" "" ALLOWED)
    set_property(GLOBAL PROPERTY QUILLFEN_CLOSURE_ALLOWED_${target} ${closure_ALLOWED})
    # Deferred to the end of the top directory, so that a link added anywhere later is seen.
    cmake_language(EVAL CODE
        "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _quillfen_link_closure_check [[${target}]])")
endfunction()

function(_quillfen_link_closure_check target)
    get_property(allowed GLOBAL PROPERTY QUILLFEN_CLOSURE_ALLOWED_${target})
    set(pending "${target}")
    set(paths "${target}")
    set(seen "")
    while(pending)
        list(POP_FRONT pending item)
        list(POP_FRONT paths path)
        if(item IN_LIST seen)
            continue()
        endif()
        list(APPEND seen "${item}")
        if(NOT item IN_LIST allowed)
            list(JOIN allowed ", " allowed_text)
            message(FATAL_ERROR "${target} links ${item}, by ${path}. "
                                "It runs as root and may link only ${allowed_text}.")
        endif()
        if(NOT TARGET "${item}")
            continue()
        endif()
        get_target_property(type "${item}" TYPE)
        set(links "")
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
            get_target_property(direct "${item}" LINK_LIBRARIES)
            if(direct)
                list(APPEND links ${direct})
            endif()
        endif()
        get_target_property(interface "${item}" INTERFACE_LINK_LIBRARIES)
        if(interface)
            list(APPEND links ${interface})
        endif()
        foreach(link IN LISTS links)
            # A static library's private links reach its users as $<LINK_ONLY:name>.
            string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
            # A link made from another directory comes between markers of that directory.
            if(link STREQUAL "" OR link MATCHES "^::@")
                continue()
            endif()
            list(APPEND pending "${link}")
            list(APPEND paths "${path} -> ${link}")
        endforeach()
    endwhile()
endfunction()
