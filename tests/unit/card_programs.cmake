# Programs and modules of the card session tests, and the runs of concurrent first reads: each run a
# fresh process, so that its sixteen reads are the first ones to load and initialise the module.
find_package(Threads REQUIRED)

add_executable(concurrent_first_reads ${CMAKE_CURRENT_LIST_DIR}/concurrent_first_reads.cpp)
target_link_libraries(concurrent_first_reads PRIVATE quillane_service Threads::Threads)

add_library(null_function_list_module MODULE ${CMAKE_CURRENT_LIST_DIR}/null_function_list_module.cpp)
target_include_directories(null_function_list_module SYSTEM PRIVATE ${PKCS11_INCLUDE_DIR})
target_compile_definitions(card_session_softhsm_test PRIVATE
  QUILLANE_NULL_FUNCTION_LIST_MODULE="$<TARGET_FILE:null_function_list_module>")
add_dependencies(card_session_softhsm_test null_function_list_module)

set(softhsm_module /usr/lib/softhsm/libsofthsm2.so)
set(softhsm_token ${CMAKE_CURRENT_BINARY_DIR}/softhsm-first-reads)
add_test(NAME card_first_reads_softhsm_token
  COMMAND sh ${PROJECT_SOURCE_DIR}/tests/fixtures/softhsm/make-token.sh ${softhsm_token} ${softhsm_module})
set_tests_properties(card_first_reads_softhsm_token PROPERTIES FIXTURES_SETUP softhsm_first_reads)

set(first_read_runs 1 2 3 4 5)
foreach(run ${first_read_runs})
  add_test(NAME card_first_reads_softhsm_${run} COMMAND concurrent_first_reads)
  set_tests_properties(card_first_reads_softhsm_${run} PROPERTIES
    FIXTURES_REQUIRED softhsm_first_reads
    ENVIRONMENT "PYKCS11LIB=${softhsm_module};SOFTHSM2_CONF=${softhsm_token}/softhsm2.conf"
    TIMEOUT 120)
endforeach()

if(TARGET virtual-card)
  foreach(run ${first_read_runs})
    add_test(NAME card_first_reads_virtual_card_${run} COMMAND concurrent_first_reads)
    set_tests_properties(card_first_reads_virtual_card_${run} PROPERTIES
      ENVIRONMENT "PYKCS11LIB=$<TARGET_FILE:virtual-card>"
      ENVIRONMENT_MODIFICATION "QUILLANE_VIRTUAL_CARD=unset:"  # the sample card
      TIMEOUT 120
      LABELS concurrency)
  endforeach()
  add_dependencies(concurrency_programs concurrent_first_reads virtual-card)
endif()
