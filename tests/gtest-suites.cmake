# Included by ctest (a TEST_INCLUDE_FILES script that lensfold_discover_tests writes): one test per
# GoogleTest suite of an executable, which runs the suite's cases in one process. Given exe,
# launcher (a list, possibly empty), prefix, labels, and timeout per case.
execute_process(COMMAND ${launcher} "${exe}" --gtest_list_tests OUTPUT_VARIABLE listed
	RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
	# Not built, or it does not start: a test that fails and says so.
	add_test("${prefix}NOT_LISTED" "${exe}" --gtest_list_tests)
	set_tests_properties("${prefix}NOT_LISTED" PROPERTIES LABELS "${labels}")
	return()
endif()
string(REPLACE "\n" ";" lines "${listed}")
set(suite "")
set(suites "")
foreach(line IN LISTS lines)
	if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
		set(suite "${CMAKE_MATCH_1}")
		list(APPEND suites "${suite}")
		set(cases_${suite} 0)
	elseif(suite AND line MATCHES "^  [^ ]")
		math(EXPR cases_${suite} "${cases_${suite}} + 1")
	endif()
endforeach()
foreach(suite IN LISTS suites)
	# A case's time each, and the per-case timeout once more for the process's start and end.
	math(EXPR seconds "${cases_${suite}} * 30 + ${timeout}")
	add_test("${prefix}${suite}" ${launcher} "${exe}" "--gtest_filter=${suite}.*")
	set_tests_properties("${prefix}${suite}" PROPERTIES LABELS "${labels}" TIMEOUT ${seconds})
endforeach()
