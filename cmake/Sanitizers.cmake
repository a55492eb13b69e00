# SANITIZE=address,undefined or SANITIZE=thread instruments everything the project builds.
# Undefined behaviour aborts the run instead of printing and carrying on.
if(SANITIZE)
    if(SANITIZE MATCHES "thread" AND SANITIZE MATCHES "address")
        message(FATAL_ERROR "SANITIZE: thread cannot be combined with address")
    endif()
    add_compile_options(-fsanitize=${SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${SANITIZE})
endif()
