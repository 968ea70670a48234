# Writes the extension's manifest for one browser: the shared source carries the keys of both,
# and each browser gets only its own, so neither warns about the other's.
#   cmake -DIN=manifest.json -DOUT=... -DBROWSER=chromium|firefox -P browser_manifest.cmake
file(READ ${IN} manifest)
if(BROWSER STREQUAL "chromium")
  string(JSON manifest REMOVE "${manifest}" browser_specific_settings)
  string(JSON manifest REMOVE "${manifest}" background scripts)
  string(JSON manifest REMOVE "${manifest}" action default_area)
elseif(BROWSER STREQUAL "firefox")
  # Firefox derives nothing from the key (its id is in browser_specific_settings) and runs the
  # background as a page script, not a service worker.
  string(JSON manifest REMOVE "${manifest}" key)
  string(JSON manifest REMOVE "${manifest}" background service_worker)
else()
  message(FATAL_ERROR "unknown browser ${BROWSER}")
endif()
file(WRITE ${OUT} "${manifest}\n")
