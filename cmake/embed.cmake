# quorvo_embed(<target> BASE <dir> FILES <file>...)
#
# Makes a static library <target> whose one generated source defines
# quorvo::embeddedFiles() over the given files, named by their paths relative
# to BASE and sorted in byte order. The source is regenerated when a file changes.
set(QUORVO_EMBED_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/embed_generate.cmake)

function(quorvo_embed target)
    cmake_parse_arguments(ARG "" "BASE" "FILES" ${ARGN})
    set(relative)
    foreach(file IN LISTS ARG_FILES)
        file(RELATIVE_PATH rel ${ARG_BASE} ${file})
        list(APPEND relative ${rel})
    endforeach()
    list(SORT relative)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
    string(REPLACE ";" "|" joined "${relative}")
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -DBASE=${ARG_BASE} "-DFILES=${joined}" -DOUTPUT=${output}
                -P ${QUORVO_EMBED_GENERATOR}
        DEPENDS ${ARG_FILES} ${QUORVO_EMBED_GENERATOR}
        COMMENT "Embedding ${target}"
        VERBATIM)
    add_library(${target} STATIC ${output})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
