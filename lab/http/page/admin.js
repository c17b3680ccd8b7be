// The admin page: lists devices, sessions and permissions every two seconds
// and sends the admin actions (devices added, commands, permissions given
// and taken back), all through the JSON API with the operator's token.
// The token stays in this tab's sessionStorage; nothing is built from
// answers as HTML, every value goes in as text.
"use strict";

const tokenField = document.getElementById("token");
tokenField.value = sessionStorage.getItem("tavrin-lab-token") || "";

function api(method, path, body, type) {
  const headers = { "Authorization": "Bearer " + tokenField.value };
  if (type) headers["Content-Type"] = type;
  return fetch(path, {
    method: method,
    headers: headers,
    body: body === undefined ? undefined : body,
  });
}

function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
  return td;
}

function age(seconds) {
  if (seconds < 60) return seconds + " s";
  if (seconds < 3600) return Math.floor(seconds / 60) + " min";
  return Math.floor(seconds / 3600) + " h";
}

function show(text) {
  document.getElementById("result").textContent = text;
}

// The status and what the answer says: an error's message, else the body.
async function outcome(answer) {
  const text = await answer.text();
  if (answer.status >= 400) {
    try {
      const reason = JSON.parse(text).error;
      if (typeof reason === "string") return answer.status + " " + reason;
    } catch (e) {
      // not JSON: shown as it came
    }
  }
  return answer.status + " " + text;
}

async function send(uid, kind, body) {
  const answer = await api("POST", "/devices/" + uid + "/" + kind, body || "");
  show(kind + " to " + uid + ": " + (await outcome(answer)));
}

async function permission(verb, device, kind, who) {
  const path = "/devices/" + encodeURIComponent(device) + "/" + verb + "?" +
      kind + "=" + encodeURIComponent(who);
  const answer = await api("POST", path, "");
  show(verb + " " + who + " for " + device + ": " + (await outcome(answer)));
  refresh();
}

// Adds a device (PUT /devices/UID); a secret, when given, is its enrolled
// one. Refused when the registry holds the UID already.
async function addDevice(uid, secret) {
  const body = secret ? { secret: secret } : {};
  const answer = await api("PUT", "/devices/" + encodeURIComponent(uid), JSON.stringify(body),
                           "application/json");
  document.getElementById("add-result").textContent =
      "add " + uid + ": " + (await outcome(answer));
  if (answer.status === 201) document.getElementById("add-secret").value = "";
  refresh();
}

async function refreshPermissions() {
  const answer = await api("GET", "/permissions");
  if (answer.status !== 200) return;
  const body = document.querySelector("#permissions tbody");
  body.replaceChildren();
  for (const p of await answer.json()) {
    const row = document.createElement("tr");
    cell(row, p.device);
    cell(row, p.kind + " " + p.requester);
    const button = document.createElement("button");
    button.textContent = "revoke";
    button.addEventListener("click", () =>
        permission("revoke", p.device, p.kind === "account" ? "account" : "requester", p.requester));
    cell(row, "").appendChild(button);
    body.appendChild(row);
  }
}

async function refresh() {
  const state = document.getElementById("state");
  try {
    const [devices, sessions, now] = await Promise.all(
        [api("GET", "/devices"), api("GET", "/sessions"), api("GET", "/now")]);
    if (devices.status !== 200 || sessions.status !== 200) {
      state.textContent = devices.status === 401 ? "token refused" : "error " + devices.status;
      return;
    }
    state.textContent = "connected";
    const clock = now.status === 200 ? (await now.json()).now : 0;
    const body = document.querySelector("#devices tbody");
    const select = document.getElementById("command-uid");
    const chosen = select.value;
    body.replaceChildren();
    select.replaceChildren();
    for (const d of await devices.json()) {
      const row = document.createElement("tr");
      row.dataset.uid = d.uid;
      cell(row, d.uid);
      cell(row, d.online ? "online" : "offline", d.online ? "online" : "offline");
      cell(row, d.address);
      cell(row, d.last_seen ? age(Math.max(0, clock - d.last_seen)) + " ago" : "-");
      cell(row, d.nat || "-");
      cell(row, d.has_secret ? "yes" : "no");
      const actions = cell(row, "");
      for (const kind of ["heartbeat", "secret", "shutdown"]) {
        const button = document.createElement("button");
        button.textContent = kind;
        button.dataset.kind = kind;
        button.disabled = !d.online;
        button.addEventListener("click", () => send(d.uid, kind));
        actions.appendChild(button);
      }
      body.appendChild(row);
      if (d.online) {
        const option = document.createElement("option");
        option.value = option.textContent = d.uid;
        select.appendChild(option);
      }
    }
    if (chosen) select.value = chosen;
    const sbody = document.querySelector("#sessions tbody");
    sbody.replaceChildren();
    for (const s of await sessions.json()) {
      const row = document.createElement("tr");
      cell(row, String(s.id));
      cell(row, s.device);
      cell(row, s.requester_name ? s.requester_name + " (" + s.requester + ")" : s.requester);
      cell(row, String(s.cipher));
      cell(row, s.state);
      cell(row, age(Math.max(0, clock - s.granted_at)));
      cell(row, String(s.relayed_bytes));
      // The relay offered with the grant; the lab sees the traffic of its
      // built-in relay only.
      cell(row, s.relay ? s.relay + (s.relay_state ? " (" + s.relay_state + ")" : "") : "-");
      cell(row, s.relay_bytes !== null && s.relay_bytes !== undefined ? String(s.relay_bytes)
                                                                      : s.relay ? "not seen" : "-");
      sbody.appendChild(row);
    }
    await refreshPermissions();
  } catch (e) {
    state.textContent = "lab unreachable";
  }
}

document.getElementById("login").addEventListener("submit", (event) => {
  event.preventDefault();
  sessionStorage.setItem("tavrin-lab-token", tokenField.value);
  refresh();
});

document.getElementById("command").addEventListener("submit", (event) => {
  event.preventDefault();
  const uid = document.getElementById("command-uid").value;
  const text = document.getElementById("command-text").value;
  if (uid && text) send(uid, "command", text);
});

document.getElementById("add-device").addEventListener("submit", (event) => {
  event.preventDefault();
  const uid = document.getElementById("add-uid").value.trim();
  const secret = document.getElementById("add-secret").value.trim();
  if (uid) addDevice(uid, secret);
});

document.getElementById("permit").addEventListener("submit", (event) => {
  event.preventDefault();
  const device = document.getElementById("permit-device").value.trim();
  const kind = document.getElementById("permit-kind").value;
  const who = document.getElementById("permit-who").value.trim();
  if (device && who) permission("permit", device, kind, who);
});

refresh();
setInterval(refresh, 2000);
