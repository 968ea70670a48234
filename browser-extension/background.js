// Kelvara Autofill: a click on the toolbar icon (or Alt+Shift+K) asks the running Kelvara window
// for the login of the page's HTTPS origin and fills it in. The browser stores nothing: the
// login goes from the native-messaging reply straight into the page's fields.
// One file for Chromium and Firefox: both offer these calls with promises, Firefox as `browser`.

const ext = globalThis.browser ?? globalThis.chrome;
const HOST = "de.orvens.kelvara";

// What the user reads for each answer of kelvara-mcp or the window; matched by prefix.
const ANSWERS = [
  ["Kelvara ist nicht gestartet/entsperrt",
   "Kelvara läuft nicht, der Tresor ist gesperrt oder Browser-Autofill ist aus. Kelvara öffnen, " +
   "entsperren und unter Einstellungen „Browser-Autofill für diese Sitzung aktivieren“ einschalten."],
  ["Keine Verbindung zur App",
   "Kelvara ist nicht erreichbar. Läuft das Programm noch? Dann Browser-Autofill neu einschalten."],
  ["Kein passender Login oder Browser-Autofill ist aus",
   "Kein Login für diese Seite im Tresor – oder Browser-Autofill ist in Kelvara ausgeschaltet."],
  ["Vom Nutzer abgelehnt", "Die Anmeldung wurde im Kelvara-Fenster abgelehnt."],
  ["Zeitüberschreitung",
   "Keine Freigabe im Kelvara-Fenster innerhalb von 90 Sekunden. Bitte erneut versuchen."],
  ["Tresor gesperrt", "Der Tresor wurde gesperrt, bevor die Anmeldung freigegeben war."],
  ["Lesefehler",
   "Kelvara hat die Anfrage ohne Antwort beendet: Tresor gesperrt oder Browser-Autofill ausgeschaltet."],
  ["Autofill nicht verfügbar", "Der Login für diese Seite ist in Kelvara nicht mehr verfügbar."],
  ["Passwort konnte nicht geöffnet werden", "Kelvara konnte das Passwort nicht öffnen."],
];

const TEXT_HTTPS_ONLY = "Kelvara füllt Anmeldungen nur auf HTTPS-Seiten aus.";
const TEXT_NO_FIELD = "Auf dieser Seite ist kein sichtbares Passwortfeld.";
const TEXT_NO_HOST =
  "Kelvara ist in diesem Browser nicht eingerichtet: kelvara-mcp ist nicht als Native-Messaging-Host registriert.";
const TEXT_HOST_FAILED = "Die Verbindung zu Kelvara ist fehlgeschlagen: ";
const TEXT_PAGE_CHANGED = "Die Seite hat inzwischen gewechselt; nichts wurde eingetragen.";
const TEXT_FILLED = "Anmeldung aus Kelvara eingetragen.";
const TEXT_NOT_HERE = "Auf dieser Seite kann Kelvara nichts ausfüllen.";

function textForError(error) {
  const text = typeof error === "string" ? error : "";
  for (const [prefix, shown] of ANSWERS) if (text.startsWith(prefix)) return shown;
  return "Kelvara meldet: " + (text || "Unbekannter Fehler");
}

// The browser's own (English) reasons why the host gave no answer. Firefox says "No such native
// application" for a missing host and for one that names another extension alike, and gives a
// generic error when the host ends without a reply.
function textForHostFailure(message) {
  if (/not found|no such native application/i.test(message)) return TEXT_NO_HOST;
  if (/forbidden/i.test(message))
    return "Kelvara ist für eine andere Erweiterung eingerichtet: diese darf kelvara-mcp nicht starten.";
  if (/exited|unexpected error/i.test(message))
    return "kelvara-mcp hat sich ohne Antwort beendet. Passt die installierte Erweiterung zu diesem Kelvara?";
  return TEXT_HOST_FAILED + message;
}

// --- Functions that run inside the page (they see nothing of this file) ---

// The page's origin and whether a visible password field waits there.
function inspectPage() {
  const visible = (el) => {
    const box = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return box.width > 0 && box.height > 0 && style.visibility !== "hidden" && !el.disabled && !el.readOnly;
  };
  const hasField = [...document.querySelectorAll("input[type=password]")].some(visible);
  return { origin: location.origin, protocol: location.protocol, hasField };
}

// Fills the first visible password field and the visible text field before it, the way typing
// would, so that page scripts notice. Refuses when the page moved to another origin meanwhile.
function fillPage(origin, username, password) {
  if (location.origin !== origin) return "moved";
  const visible = (el) => {
    const box = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    return box.width > 0 && box.height > 0 && style.visibility !== "hidden" && !el.disabled && !el.readOnly;
  };
  const inputs = [...document.querySelectorAll("input")];
  const at = inputs.findIndex((el) => el.type === "password" && visible(el));
  if (at < 0) return "no-field";
  const userTypes = ["text", "email", "tel"];
  let user = null;
  for (let i = at - 1; i >= 0 && !user; --i)
    if (userTypes.includes(inputs[i].type) && visible(inputs[i])) user = inputs[i];
  // The prototype's setter, so frameworks that wrap `value` see the change.
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
  const enter = (el, value) => {
    el.focus();
    setValue.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
  };
  if (user && username) enter(user, username);
  enter(inputs[at], password);
  return "filled";
}

// A short note at the top of the page, in a shadow root so page styles leave it alone.
function showNote(text, failed) {
  const id = "kelvara-autofill-note";
  document.getElementById(id)?.remove();
  const host = document.createElement("div");
  host.id = id;
  const root = host.attachShadow({ mode: "open" });
  const note = document.createElement("div");
  note.setAttribute("role", "status");
  const message = document.createElement("span");
  message.textContent = text;
  note.append(message);
  note.style.cssText =
    "position:fixed;top:16px;right:16px;z-index:2147483647;max-width:380px;padding:12px 16px;" +
    "border-radius:8px;font:14px/1.4 sans-serif;color:#fff;box-shadow:0 4px 16px rgba(0,0,0,.35);" +
    "border-left:6px solid " + (failed ? "#ff941f" : "#3fb950") + ";background:#101e2f;";
  const title = document.createElement("strong");
  title.textContent = "Kelvara";
  title.style.cssText = "display:block;margin-bottom:4px;color:#ffad69;";
  note.prepend(title);
  root.append(note);
  document.documentElement.append(host);
  setTimeout(() => host.remove(), 8000);
}

// --- The action ---

async function inPage(tabId, func, args = []) {
  const [frame] = await ext.scripting.executeScript({ target: { tabId }, func, args });
  return frame?.result;
}

async function tell(tab, text, failed) {
  try {
    await inPage(tab.id, showNote, [text, failed]);
  } catch {
    // Pages the extension may not touch (the browser's own) keep the note on the icon instead.
    await ext.action.setTitle({ tabId: tab.id, title: text });
    await ext.action.setBadgeText({ tabId: tab.id, text: "!" });
  }
}

async function fillLogin(tab) {
  if (!tab?.id) return;
  await ext.action.setBadgeText({ tabId: tab.id, text: "" });
  let page;
  try {
    page = await inPage(tab.id, inspectPage);
  } catch {
    await tell(tab, TEXT_NOT_HERE, true);
    return;
  }
  if (!page || page.protocol !== "https:") return tell(tab, TEXT_HTTPS_ONLY, true);
  if (!page.hasField) return tell(tab, TEXT_NO_FIELD, true);

  let reply;
  try {
    reply = await ext.runtime.sendNativeMessage(HOST, { origin: page.origin });
  } catch (error) {
    return tell(tab, textForHostFailure(String(error?.message ?? error)), true);
  }
  if (!reply?.ok || !reply.login) return tell(tab, textForError(reply?.error), true);

  const outcome = await inPage(tab.id, fillPage, [page.origin, reply.login.username ?? "", reply.login.password ?? ""]);
  reply = null;
  if (outcome === "filled") return tell(tab, TEXT_FILLED, false);
  return tell(tab, outcome === "moved" ? TEXT_PAGE_CHANGED : TEXT_NO_FIELD, true);
}

ext.action.onClicked.addListener((tab) => fillLogin(tab));
