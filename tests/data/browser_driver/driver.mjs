// Drives Debian's chromium or firefox-esr with the companion extension for the autofill
// end-to-end test.
//   node driver.mjs chromium|firefox EXTENSION KELVARA_MCP CA.pem CERT.pem KEY.pem PROFILE_DIR [SCREENSHOT_DIR]
// EXTENSION is chromium's unpacked folder or firefox's .xpi. Serves a login page over HTTPS and
// over plain HTTP, registers kelvara-mcp as the extension's native-messaging host for this run,
// and reports {"step": ..., "value": ...} lines. Each command line on standard input,
// {"go": URL, "shot": NAME}, opens URL, clicks the extension's toolbar action and reports the
// fields and the extension's note once the note shows, with the notes of clicks that had to be
// repeated. One browser serves every command.
import { X509Certificate, createHash } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import readline from "node:readline";

const [browserName, extension, mcpBinary, caFile, certFile, keyFile, profileDir, shotDir] = process.argv.slice(2);
const HOST = "de.orvens.kelvara";
const report = (step, value) => process.stdout.write(JSON.stringify({ step, value }) + "\n");
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const hostManifest = (allowed) =>
  JSON.stringify({ name: HOST, description: "Kelvara Autofill (test)", path: mcpBinary, type: "stdio", ...allowed });

// A hidden password field and a hidden text field around the visible ones: only visible
// fields may be filled. Every input and change event is recorded.
const LOGIN_PAGE = `<!doctype html><html lang="de"><meta charset="utf-8"><title>Anmeldung</title>
<style>body{font:16px sans-serif;margin:48px;background:#f4f6f8}form{background:#fff;padding:24px;width:320px;
border-radius:8px}label{display:block;margin:12px 0}input{display:block;width:100%;padding:6px;font:inherit}</style>
<h1>Anmeldung</h1><form onsubmit="return false">
<input type="password" id="old" style="display:none">
<label>E-Mail <input type="email" id="user" autocomplete="username"></label>
<input type="text" id="decoy" style="display:none">
<label>Passwort <input type="password" id="pass" autocomplete="current-password"></label>
<button>Anmelden</button></form>
<script>window.seen = [];
for (const id of ["old", "user", "decoy", "pass"]) for (const type of ["input", "change"])
  document.getElementById(id).addEventListener(type, () => seen.push(id + ":" + type));</script>`;
const serve = (request, response) => {
  response.setHeader("content-type", "text/html; charset=utf-8");
  response.end(LOGIN_PAGE);
};

// Chromium: the unpacked extension, trusted by the certificate's public key, the click through
// the DevTools protocol. Returns the page and what clicks the action and reads its badge.
async function startChromium(cert) {
  const { chromium } = await import("playwright-core");
  const spki = new X509Certificate(cert).publicKey.export({ type: "spki", format: "der" });
  const pin = createHash("sha256").update(spki).digest("base64");
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: "/usr/bin/chromium",
    headless: false,
    viewport: { width: 900, height: 560 },
    args: [
      "--headless=new",
      `--disable-extensions-except=${extension}`,
      `--load-extension=${extension}`,
      // Extensions.triggerAction: the toolbar click, with the page access it grants.
      "--enable-unsafe-extension-debugging",
      `--ignore-certificate-errors-spki-list=${pin}`,
      "--host-resolver-rules=MAP login.kelvara.test 127.0.0.1, MAP other.kelvara.test 127.0.0.1",
      "--no-first-run",
    ],
  });
  const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent("serviceworker"));
  const id = new URL(worker.url()).host;
  const origin = `chrome-extension://${id}/`;
  const hosts = path.join(profileDir, "NativeMessagingHosts");
  fs.mkdirSync(hosts, { recursive: true });
  fs.writeFileSync(path.join(hosts, HOST + ".json"), hostManifest({ allowed_origins: [origin] }));
  const cdp = await context.browser().newBrowserCDPSession();
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    extension: origin,
    page,
    close: () => context.close(),
    click: async () => {
      const { targetInfos } = await cdp.send("Target.getTargets", { filter: [{ type: "tab" }] });
      const tab = targetInfos.find((t) => t.url === page.url());
      await cdp.send("Extensions.triggerAction", { id, targetId: tab.targetId });
    },
    // The badge of the active tab, read (or, with a text, set) inside the extension's worker,
    // which the browser may have restarted since; nothing when no worker answers.
    badge: async (text) => {
      try {
        const running = context.serviceWorkers().find((w) => w.url().startsWith(origin));
        return await running?.evaluate(async (newText) => {
          const [active] = await chrome.tabs.query({ active: true, currentWindow: true });
          if (!active) return undefined;
          if (newText !== undefined) return chrome.action.setBadgeText({ tabId: active.id, text: newText });
          return chrome.action.getBadgeText({ tabId: active.id });
        }, text);
      } catch {
        return undefined;
      }
    },
  };
}

// Firefox over WebDriver BiDi: a fresh profile whose certificate store trusts the test CA, the
// .xpi as a temporary add-on, the host manifest in the per-user folder of a HOME of its own.
// The click is the one the toolbar button and Alt+Shift+K make, run in the browser window.
async function startFirefox(ca) {
  const puppeteer = (await import("puppeteer-core")).default;
  const home = profileDir + "-home";
  const hosts = path.join(home, ".mozilla", "native-messaging-hosts");
  fs.mkdirSync(hosts, { recursive: true });
  fs.mkdirSync(profileDir, { recursive: true });
  const browser = await puppeteer.launch({
    browser: "firefox",
    executablePath: "/usr/bin/firefox-esr",
    headless: true,
    userDataDir: profileDir,
    env: { ...process.env, HOME: home },
    // Script access to the browser window itself, for the certificate store and the click.
    args: ["--remote-allow-system-access"],
    extraPrefsFirefox: {
      "network.dns.forceResolve": "127.0.0.1",
      // The plain HTTP page must stay plain HTTP.
      "dom.security.https_first": false,
    },
  });
  const id = await browser.installExtension(extension);
  fs.writeFileSync(path.join(hosts, HOST + ".json"), hostManifest({ allowed_extensions: [id] }));
  const send = async (method, params) => (await browser.connection.send(method, params)).result;
  const { contexts } = await send("browsingContext.getTree", { "moz:scope": "chrome" });
  const window = contexts.find((c) => c.url === "chrome://browser/content/browser.xhtml").context;
  const inWindow = async (functionDeclaration, ...values) => {
    const answer = await send("script.callFunction", {
      functionDeclaration, target: { context: window }, awaitPromise: true,
      arguments: values.map((value) => (value === undefined ? { type: "undefined" } : { type: "string", value })),
    });
    if (answer.type !== "success") throw new Error(JSON.stringify(answer.exceptionDetails));
    return answer.result.value;
  };
  const der = new X509Certificate(ca).raw.toString("base64");
  await inWindow(`(der) => {
    Cc["@mozilla.org/security/x509certdb;1"].getService(Ci.nsIX509CertDB).addCertFromBase64(der, "C,,");
  }`, der);
  const action = `(id) => {
    const { ExtensionParent } = ChromeUtils.importESModule("resource://gre/modules/ExtensionParent.sys.mjs");
    return ExtensionParent.apiManager.global.browserActionFor(WebExtensionPolicy.getByID(id).extension);
  }`;
  const page = (await browser.pages())[0];
  return {
    extension: id,
    page,
    close: () => browser.close(),
    click: () => inWindow(`(id) => { (${action})(id).triggerAction(window); }`, id),
    badge: (text) => inWindow(`(id, text) => {
      const action = (${action})(id).action, tab = window.gBrowser.selectedTab;
      if (text === undefined) return action.getProperty(tab, "badgeText");
      action.setProperty(tab, "badgeText", text);
    }`, id, text).catch(() => undefined),
  };
}

async function main() {
  const cert = fs.readFileSync(certFile);
  const secure = https.createServer({ cert, key: fs.readFileSync(keyFile) }, serve);
  const plain = http.createServer(serve);
  await Promise.all([secure, plain].map((s) => new Promise((done) => s.listen(0, "127.0.0.1", done))));
  const browser = browserName === "firefox" ? await startFirefox(fs.readFileSync(caFile)) : await startChromium(cert);
  const { page } = browser;
  try {
    report("ready", { extension: browser.extension, https: secure.address().port, http: plain.address().port });
    for await (const line of readline.createInterface({ input: process.stdin })) {
      const command = JSON.parse(line);
      if (!command.go) break;
      await page.goto(command.go);
      // Every outcome ends with the extension's note; an approval waits in the Kelvara window.
      const noteText = () =>
        document.getElementById("kelvara-autofill-note")?.shadowRoot?.querySelector("span")?.textContent ?? null;
      // A click that races the end of the navigation finds no page to read: the browser drops the
      // page access again (the extension then can only mark its icon), or the page's first read
      // fails and the extension says it cannot fill here. A user would click once more, and so
      // does the driver. Nothing reached Kelvara in either case.
      const NOT_HERE = "Auf dieser Seite kann Kelvara nichts ausfüllen.";
      let note = null;
      const retried = [];
      for (let click = 0; click < 6 && (!note || note === NOT_HERE); ++click) {
        if (note) {
          retried.push(note);
          await page.evaluate(() => document.getElementById("kelvara-autofill-note")?.remove());
          note = null;
        }
        await sleep(500 * (click + 1));
        await browser.badge("");
        await browser.click();
        const deadline = Date.now() + 100_000;
        while (!note && Date.now() < deadline) {
          note = await page.evaluate(noteText);
          if (note || (await browser.badge()) === "!") break;
          await sleep(100);
        }
      }
      if (!note) throw new Error("the extension showed no note");
      const value = await page.evaluate(() => ({
        user: document.getElementById("user").value,
        pass: document.getElementById("pass").value,
        hidden: document.getElementById("old").value + document.getElementById("decoy").value,
        events: window.seen,
      }));
      Object.assign(value, { note, retried });
      if (shotDir && command.shot) await page.screenshot({ path: path.join(shotDir, command.shot) });
      report("visited", value);
    }
  } finally {
    await browser.close();
    secure.close();
    plain.close();
  }
}

main().then(() => report("done", null), (error) => {
  report("error", String(error?.stack ?? error));
  process.exitCode = 1;
});
