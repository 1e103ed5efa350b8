# Unity (jumbo) builds of the libraries and test programs: each compiler run
# takes a batch of sources, so the headers every file includes are parsed,
# and GoogleTest's and Qt's templates instantiated, once per batch.
# Configure with -DTRK_UNITY=OFF to check that every file stands on its own.
option(TRK_UNITY "Compile the libraries' sources in batches" ON)
set(TRK_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch")
# A test program's files are heavier and fewer: smaller batches keep both
# cores busy to the end of the build.
set(TRK_UNITY_TEST_BATCH_SIZE 8 CACHE STRING "Test sources per unity batch")

# trk_unity(<target> [TEST])
function(trk_unity target)
  if(NOT TRK_UNITY)
    return()
  endif()
  set(size ${TRK_UNITY_BATCH_SIZE})
  if(ARGN STREQUAL "TEST")
    set(size ${TRK_UNITY_TEST_BATCH_SIZE})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
endfunction()
