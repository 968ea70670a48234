#!/usr/bin/env bash
# Builds the .deb from a release build tree and checks it the way a user's system would see it:
# its exact file list, the host manifests and the extension's id, desktop-file-validate and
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
expected="./etc/chromium/native-messaging-hosts/$host.json
./etc/opt/chrome/native-messaging-hosts/$host.json
./usr/bin/kelvara
./usr/bin/kelvara-mcp
./usr/share/applications/kelvara.desktop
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
./usr/share/man/man1/kelvara-mcp.1.gz
./usr/share/man/man1/kelvara.1.gz"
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
python3 - "$root" "$source/src/mcp/native_messaging.hpp" "$host" <<'PY' || fail "host manifests or extension id"
import base64, hashlib, json, re, sys
root, header, host = sys.argv[1:]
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
echo "ok"
