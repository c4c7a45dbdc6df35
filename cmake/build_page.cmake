# Builds the front end into DIST and writes OUT, the C++ source embedding it (cmake -P).
# Inputs: FRONTEND (the front end's folder), NPM, DIST, EMBED (the embed_page tool), OUT.
# Builds of several presets share frontend/node_modules: a lock keeps their npm runs apart.
cmake_minimum_required(VERSION 3.25)
file(LOCK "${FRONTEND}/.build.lock" GUARD PROCESS TIMEOUT 900)

set(installed "${FRONTEND}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${FRONTEND}/package-lock.json" IS_NEWER_THAN "${installed}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${FRONTEND}" COMMAND_ERROR_IS_FATAL ANY)
endif()

# npm appends the arguments to the script, so they reach `vite build`: each build tree gets its own
# output folder and presets never write one folder at once.
set(ENV{NO_COLOR} 1)
execute_process(COMMAND "${NPM}" run --silent build -- --outDir "${DIST}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${FRONTEND}" COMMAND_ERROR_IS_FATAL ANY)

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "the front-end build left no index.html in ${DIST}")
endif()
execute_process(COMMAND "${EMBED}" "${OUT}" "${DIST}" ${files} COMMAND_ERROR_IS_FATAL ANY)
