# The Windows build's tests run under Wine: CTest starts every test program through
# scripts/run-under-wine.sh, which gives each run a copy of one booted template prefix of its own (its own
# registry, temporary folder, wineserver and named pipes). The test wine_prefix_template boots the
# template once, before the first test that needs it.
set(VELTRANO_WINE_TEMPLATE "${PROJECT_BINARY_DIR}/wine/template")
set(CMAKE_CROSSCOMPILING_EMULATOR sh "${PROJECT_SOURCE_DIR}/scripts/run-under-wine.sh" "${VELTRANO_WINE_TEMPLATE}")

# veltrano_wine_test(<test>): the test runs in a prefix copied from the booted template. Under Wine a test
# takes several times as long as on Linux, more so on a small machine.
function(veltrano_wine_test test)
    set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 900)
endfunction()

function(veltrano_add_wine_template_test)
    add_test(NAME wine_prefix_template
        COMMAND sh "${PROJECT_SOURCE_DIR}/scripts/run-under-wine.sh" --boot "${VELTRANO_WINE_TEMPLATE}")
    set_tests_properties(wine_prefix_template PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 600)
endfunction()
