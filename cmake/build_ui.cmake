# Builds the page: `npm ci` when ui/node_modules is missing or older than the lock file, then
# `vite build` into OUT_DIR. Run as: cmake -DUI_DIR=... -DNPM=... -DOUT_DIR=... -P build_ui.cmake
set(installed "${UI_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
  message(STATUS "ui: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ui: npm ci failed (${status})")
  endif()
endif()
execute_process(COMMAND "${UI_DIR}/node_modules/.bin/vite" build --logLevel warn --outDir "${OUT_DIR}"
                WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ui: vite build failed (${status})")
endif()
