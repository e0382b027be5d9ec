# The shipped programs (the guardian and Remove Kiv) run all day on people's machines, so what they map
# counts: kiv_lean_program() links libstdc++ and libgcc into the program itself, keeping only the
# sections it reaches, instead of mapping the whole shared libstdc++ (1.3 MB resident) into every
# process. The sanitizer runtimes expect the shared libstdc++, so builds with KIV_SANITIZE link as
# usual.
if(NOT KIV_SANITIZE)
  # Every object in its own sections, so that --gc-sections can drop what a program does not reach.
  add_compile_options(-ffunction-sections -fdata-sections)
  # Optimised for size: a program's code is resident whole once it is in the page cache (the kernel maps
  # it around each fault), so its size is the largest part of the guardian's RSS that is its own.
  add_compile_options($<$<CONFIG:Release>:-Os>)
endif()

function(kiv_lean_program target)
  if(NOT KIV_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,-O1
                        -Wl,--as-needed)
  endif()
endfunction()
