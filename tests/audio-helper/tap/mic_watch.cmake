norvi_add_tests(mic_watch_process_tests
    mic_watch_process_test.cpp
)
target_link_libraries(mic_watch_process_tests PRIVATE nlohmann_json::nlohmann_json)
add_dependencies(mic_watch_process_tests norvi-audio-helper)
