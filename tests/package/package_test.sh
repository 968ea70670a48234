#!/usr/bin/env bash
# Builds the .deb from a release build tree and checks it the way a user's system would see it:
# its exact file list, the host manifests and the extension's ids in Chromium and in Firefox (the
# system add-on and its link), desktop-file-validate and
# lintian without errors, and kelvara-mcp unpacked from it answering the MCP handshake.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$work" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1) \
    || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/kelvara_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single kelvara_*.deb: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb")"

host=de.orvens.kelvara
firefox_id=$(sed -n 's/.*kFirefoxExtensionId = "\([^"]*\)".*/\1/p' "$source/src/mcp/native_messaging.hpp")
[ -n "$firefox_id" ] || fail "no Firefox extension id in native_messaging.hpp"
firefox_addons="./usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}"
expected="./etc/chromium/native-messaging-hosts/$host.json
./etc/opt/chrome/native-messaging-hosts/$host.json
./usr/bin/kelvara
./usr/bin/kelvara-cli
./usr/bin/kelvara-mcp
./usr/lib/mozilla/native-messaging-hosts/$host.json
./usr/share/applications/kelvara.desktop
./usr/share/bash-completion/completions/kelvara-cli
./usr/share/doc/kelvara/changelog.gz
./usr/share/doc/kelvara/copyright
./usr/share/doc/kelvara/examples/mcp-client.json
./usr/share/icons/hicolor/128x128/apps/kelvara.png
./usr/share/icons/hicolor/16x16/apps/kelvara.png
./usr/share/icons/hicolor/24x24/apps/kelvara.png
./usr/share/icons/hicolor/256x256/apps/kelvara.png
./usr/share/icons/hicolor/32x32/apps/kelvara.png
./usr/share/icons/hicolor/48x48/apps/kelvara.png
./usr/share/icons/hicolor/64x64/apps/kelvara.png
./usr/share/icons/hicolor/scalable/apps/kelvara.svg
./usr/share/kelvara/browser-extension/background.js
./usr/share/kelvara/browser-extension/icons/128.png
./usr/share/kelvara/browser-extension/icons/16.png
./usr/share/kelvara/browser-extension/icons/32.png
./usr/share/kelvara/browser-extension/icons/48.png
./usr/share/kelvara/browser-extension/manifest.json
./usr/share/lintian/overrides/kelvara
./usr/share/man/man1/kelvara-cli.1.gz
./usr/share/man/man1/kelvara-mcp.1.gz
./usr/share/man/man1/kelvara.1.gz
$firefox_addons/$firefox_id
./usr/share/webext/kelvara-autofill/background.js
./usr/share/webext/kelvara-autofill/icons/128.png
./usr/share/webext/kelvara-autofill/icons/16.png
./usr/share/webext/kelvara-autofill/icons/32.png
./usr/share/webext/kelvara-autofill/icons/48.png
./usr/share/webext/kelvara-autofill/manifest.json"
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | LC_ALL=C sort)
[ "$files" = "$(LC_ALL=C sort <<<"$expected")" ] || { diff <(LC_ALL=C sort <<<"$expected") <(echo "$files") || true; fail "file list"; }

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libc6 libsodium23 libglfw3 libssh-4 libcurl4; do
    grep -q "\b$library\b" <<<"$depends" || fail "Depends lacks $library"
done

root="$work/root"
dpkg -x "$deb" "$root"
# The id chromium derives from the extension's key is the one kelvara-mcp accepts, and both
# host manifests send that extension to the installed kelvara-mcp.
python3 - "$root" "$source/src/mcp/native_messaging.hpp" "$host" "$firefox_id" <<'PY' || fail "host manifests or extension ids"
import base64, hashlib, json, os, re, sys
root, header, host, firefox_id = sys.argv[1:]
origin = re.search(r'"(chrome-extension://[a-p]{32}/)"', open(header).read()).group(1)
extension = root + "/usr/share/kelvara/browser-extension"
manifest = json.load(open(extension + "/manifest.json"))
digest = hashlib.sha256(base64.b64decode(manifest["key"])).hexdigest()[:32]
ext_id = "".join(chr(ord("a") + int(c, 16)) for c in digest)
assert origin == "chrome-extension://%s/" % ext_id, (origin, ext_id)
assert 'const HOST = "%s";' % host in open(extension + "/background.js").read()
for folder in ("etc/chromium", "etc/opt/chrome"):
    m = json.load(open("%s/%s/native-messaging-hosts/%s.json" % (root, folder, host)))
    assert m == {"name": host, "description": "Kelvara Autofill", "path": "/usr/bin/kelvara-mcp",
                 "type": "stdio", "allowed_origins": [origin]}, m
print("extension id", ext_id)

# Firefox: the link named by the id leads, relative, to the add-on's folder; its manifest
# carries that id and no Chromium key; the host manifest lets only that id start kelvara-mcp.
link = root + "/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/" + firefox_id
assert os.path.islink(link) and not os.path.isabs(os.readlink(link)), link
addon = root + "/usr/share/webext/kelvara-autofill"
assert os.path.realpath(link) == os.path.realpath(addon), os.readlink(link)
firefox = json.load(open(link + "/manifest.json"))
gecko = firefox["browser_specific_settings"]["gecko"]
assert gecko["id"] == firefox_id and "key" not in firefox, firefox
assert firefox["background"] == {"scripts": ["background.js"]}, firefox["background"]
assert "browser_specific_settings" not in manifest and manifest["background"] == {"service_worker": "background.js"}
assert open(link + "/background.js").read() == open(extension + "/background.js").read()
m = json.load(open("%s/usr/lib/mozilla/native-messaging-hosts/%s.json" % (root, host)))
assert m == {"name": host, "description": "Kelvara Autofill", "path": "/usr/bin/kelvara-mcp",
             "type": "stdio", "allowed_extensions": [firefox_id]}, m
print("firefox id", firefox_id)
PY

desktop="$root/usr/share/applications/kelvara.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
window_class=$(sed -n 's/.*GLFW_X11_CLASS_NAME, "\([^"]*\)".*/\1/p' "$source/src/app/shell/desktop_window.cpp")
grep -qx "StartupWMClass=$window_class" "$desktop" || fail "StartupWMClass is not the window's class $window_class"

lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 \
    || { cat "$work/lintian.log"; fail "lintian reports errors"; }
cat "$work/lintian.log"

answer=$(printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}' |
         XDG_DATA_HOME="$work/data" "$root/usr/bin/kelvara-mcp")
[ "$answer" = '{"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"kelvara","version":"1.4.0"}}}' ] \
    || fail "kelvara-mcp from the package answered: $answer"
# kelvara-cli from the package: its man page renders, its completion offers the commands, and
# without a running window it says so with its documented status.
man_warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/kelvara-cli.1.gz" 2>&1 >/dev/null) \
    || fail "man kelvara-cli"
[ -z "$man_warnings" ] || fail "man kelvara-cli warns: $man_warnings"
completion=$(bash -c 'source "$1"; COMP_WORDS=(kelvara-cli g); COMP_CWORD=1; _kelvara_cli; echo "${COMPREPLY[*]}"' \
             sh "$root/usr/share/bash-completion/completions/kelvara-cli")
[ "$completion" = "get git-credential" ] || fail "completion offered: $completion"
set +e
message=$(XDG_DATA_HOME="$work/data" "$root/usr/bin/kelvara-cli" list 2>&1)
status=$?
set -e
[ $status -eq 3 ] && [[ $message == "kelvara-cli: Kelvara läuft nicht"* ]] \
    || fail "kelvara-cli from the package without a window: $status $message"
echo "ok"
