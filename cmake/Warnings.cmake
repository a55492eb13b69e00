# vantorelle_warnings(<target>): the project's warning set, errors when WERROR is on.
function(vantorelle_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wsuggest-override)
    if(WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
