# KIT_SANITIZE instruments the modules, the tests and everything else alike, so that a module
# loaded by a test reports into the test's sanitizer runtime.
if(KIT_SANITIZE STREQUAL "address")
  set(kit_sanitize_flags -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all)
elseif(KIT_SANITIZE STREQUAL "thread")
  set(kit_sanitize_flags -fsanitize=thread)
elseif(KIT_SANITIZE STREQUAL "fuzz")
  # Coverage counters are added per fuzz target (tests/fuzz): a module with counters could not be
  # unloaded between inputs, since libFuzzer keeps pointing at them.
  set(kit_sanitize_flags -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all)
elseif(NOT KIT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KIT_SANITIZE must be address, thread or fuzz, not ${KIT_SANITIZE}")
endif()

if(kit_sanitize_flags)
  add_compile_options(${kit_sanitize_flags} -fno-omit-frame-pointer -g)
  add_link_options(${kit_sanitize_flags})
  add_compile_definitions(KIT_SANITIZE_${KIT_SANITIZE})
endif()
