# Unity (jumbo) builds of the libraries: each compiler run takes a batch of
# sources, so the headers every file includes are parsed once per batch.
# Configure with -DTRK_UNITY=OFF to check that every file stands on its own.
option(TRK_UNITY "Compile the libraries' sources in batches" ON)
set(TRK_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch")

# trk_unity(<target>)
function(trk_unity target)
  if(NOT TRK_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TRK_UNITY_BATCH_SIZE})
endfunction()
