// Small DOM helpers: element building without a framework, and the page's line icons.

// h("button", {class: "btn", onclick: fn}, "文本", child): attributes whose name starts with
// "on" become listeners; `dataset` and `style` objects are merged; null children are skipped.
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  if (props) {
    for (const [key, value] of Object.entries(props)) {
      if (value === undefined || value === null || value === false) continue;
      if (key.startsWith("on") && typeof value === "function") {
        el.addEventListener(key.slice(2), value);
      } else if (key === "dataset") {
        Object.assign(el.dataset, value);
      } else if (key === "style" && typeof value === "object") {
        Object.assign(el.style, value);
      } else if (key === "class") {
        el.className = value;
      } else if (key in el && typeof value !== "string") {
        el[key] = value;
      } else {
        el.setAttribute(key, value === true ? "" : String(value));
      }
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else el.append(child instanceof Node ? child : String(child));
  }
}

// Replaces the children of `el`.
export function fill(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

// Puts `nodes` into `container` in that order, moving as little as it can: the nodes that go
// leave first, and a node already in place is never taken out (taking out the focused one
// would drop the keyboard focus to the page).
export function syncChildren(container, nodes) {
  const wanted = new Set(nodes);
  for (const child of [...container.children]) if (!wanted.has(child)) child.remove();
  nodes.forEach((node, i) => {
    if (container.children[i] !== node) container.insertBefore(node, container.children[i] || null);
  });
}

// A control that cannot act for the moment keeps its place in the tab order: aria-disabled
// instead of disabled, which would drop the keyboard focus of the user who just pressed it.
// Clicks on it (with the mouse, Enter or Space, or a form's implicit submission) are stopped
// here before any handler hears them.
export function setBusy(el, busy) {
  if (busy) el.setAttribute("aria-busy", "true");
  else el.removeAttribute("aria-busy");
}

export function setUnavailable(button, unavailable) {
  if (unavailable) button.setAttribute("aria-disabled", "true");
  else button.removeAttribute("aria-disabled");
}

export function unavailable(button) {
  return button.getAttribute("aria-disabled") === "true";
}

document.addEventListener(
  "click",
  (e) => {
    const target = e.target instanceof Element ? e.target.closest('[aria-disabled="true"]') : null;
    if (!target) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  },
  true,
);

// Marks a button as working: unavailable, aria-busy (the style draws a spinner) and `text` as
// its label. The returned function gives the button its label back and makes it available.
export function busyButton(button, text) {
  const label = [...button.childNodes];
  setUnavailable(button, true);
  setBusy(button, true);
  button.replaceChildren(text);
  return () => {
    button.replaceChildren(...label);
    setBusy(button, false);
    setUnavailable(button, false);
  };
}

const FOCUSABLE = 'button, input, select, textarea, a[href], summary, [tabindex]:not([tabindex="-1"])';

function canFocus(el) {
  return !!el && el.isConnected && !el.disabled && !el.closest("[hidden], [inert]") && el.getClientRects().length > 0;
}

// Gives the focus to `next` (an element) when it can take it, else to the first control that
// follows `gone` in its screen, else to the last one before it. Called once `gone` is hidden.
export function focusNear(gone, next) {
  if (canFocus(next)) {
    next.focus();
    return;
  }
  const scope = gone.closest(".screen") || document.body;
  const all = [...scope.querySelectorAll(FOCUSABLE)].filter((el) => !gone.contains(el) && canFocus(el));
  const after = all.find((el) => gone.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING);
  const target = after || all[all.length - 1];
  if (target) target.focus();
}

// Gives the focus to the first control in `scope` that can take it.
export function focusFirst(scope) {
  const first = [...scope.querySelectorAll(FOCUSABLE)].find(canFocus);
  if (first) first.focus({ preventScroll: true });
}

// Hides `el`; when it held the keyboard focus, the focus moves on (see focusNear).
export function conceal(el, next) {
  if (el.hidden) return;
  const held = el.contains(document.activeElement);
  el.hidden = true;
  if (held) focusNear(el, next);
}

// A question in a banner with a confirming and a cancelling button, hidden until asked.
// ask() shows it and puts the focus on 取消; either button, or Escape, hides it again before
// its callback runs, and the focus goes back to the control that asked (or the next one).
// close() hides it without an answer. `more` adds further answers between the two, each
// { text, onClick }; their buttons are el.more[i] and the question's text is el.text.
export function confirmBanner({ id, text, yes, onYes, onNo, more = [] }) {
  let opener = null;
  const answer = (callback) => {
    el.close();
    if (callback) callback();
  };
  const no = h("button", { class: "btn small ghost", type: "button", onclick: () => answer(onNo) }, "取消");
  const question = h("span", null, text);
  const extra = more.map((m) => h("button", { class: "btn small", type: "button", onclick: () => answer(m.onClick) }, m.text));
  const el = h(
    "div",
    { class: "banner question", id, role: "alert", hidden: true },
    question,
    h(
      "span",
      { class: "banner-actions" },
      h("button", { class: "btn small danger", type: "button", id: id ? `${id}-yes` : undefined, onclick: () => answer(onYes) }, yes),
      ...extra,
      no,
    ),
  );
  el.text = question;
  el.more = extra;
  el.cancel = () => answer(onNo);
  el.ask = () => {
    if (!el.hidden) return;
    const active = document.activeElement;
    opener = active && active !== document.body ? active : null;
    el.hidden = false;
    no.focus();
  };
  el.close = () => {
    conceal(el, opener);
    opener = null;
  };
  return el;
}

// Escape answers the question in view as 取消 does.
document.addEventListener("keydown", (e) => {
  if (e.key !== "Escape" || e.defaultPrevented) return;
  const open = [...document.querySelectorAll(".banner.question")].find((q) => !q.hidden && q.getClientRects().length > 0);
  if (!open) return;
  e.preventDefault();
  open.cancel();
});

const SVG_NS = "http://www.w3.org/2000/svg";

export function svg(tag, attrs = {}, ...children) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [key, value] of Object.entries(attrs)) el.setAttribute(key, String(value));
  for (const child of children) if (child) el.append(child);
  return el;
}

const ICON_PATHS = {
  home: "M3 11l9-7 9 7v9a1 1 0 0 1-1 1h-5v-6h-6v6H4a1 1 0 0 1-1-1z",
  nodes: "M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zm-9 9h18M12 3c2.5 2.7 3.8 5.7 3.8 9s-1.3 6.3-3.8 9c-2.5-2.7-3.8-5.7-3.8-9S9.5 5.7 12 3z",
  dashboard: "M4 19V11m5.3 8V5m5.4 14v-6M20 19V8",
  logs: "M5 4h14v16H5zM8 8h8M8 12h8M8 16h5",
  settings: "M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6zm8.5 3a8.5 8.5 0 0 0-.2-1.8l2-1.5-2-3.4-2.3 1a8.4 8.4 0 0 0-3.1-1.8L14.5 2h-5l-.4 2.5A8.4 8.4 0 0 0 6 6.3l-2.3-1-2 3.4 2 1.5a8.5 8.5 0 0 0 0 3.6l-2 1.5 2 3.4 2.3-1a8.4 8.4 0 0 0 3.1 1.8l.4 2.5h5l.4-2.5a8.4 8.4 0 0 0 3.1-1.8l2.3 1 2-3.4-2-1.5c.1-.6.2-1.2.2-1.8z",
  tools: "M14.7 6.3a4 4 0 0 0-5.4 5.1L3 17.7 6.3 21l6.3-6.3a4 4 0 0 0 5.1-5.4l-2.6 2.6-2.4-.6-.6-2.4z",
  account: "M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zm-8 9a8 8 0 0 1 16 0",
  power: "M12 3v9m5.7-5.7a8 8 0 1 1-11.4 0",
  bolt: "M13 2L4 14h7l-1 8 9-12h-7z",
  up: "M12 19V5m-6 6l6-6 6 6",
  down: "M12 5v14m6-6l-6 6-6-6",
  refresh: "M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7",
  close: "M6 6l12 12M18 6L6 18",
};

// A 24-unit line icon; decorative, hidden from assistive technology.
export function icon(name, size = 20) {
  return svg(
    "svg",
    {
      viewBox: "0 0 24 24",
      width: size,
      height: size,
      fill: "none",
      stroke: "currentColor",
      "stroke-width": 1.8,
      "stroke-linecap": "round",
      "stroke-linejoin": "round",
      "aria-hidden": "true",
      class: "icon",
    },
    svg("path", { d: ICON_PATHS[name] || "" }),
  );
}

// A labelled switch (a checkbox styled as a toggle).
export function toggle({ id, label, checked, disabled, onchange, hint }) {
  const input = h("input", {
    type: "checkbox",
    id,
    role: "switch",
    checked: !!checked,
    disabled: !!disabled,
    onchange: (e) => onchange(e.target.checked, e),
  });
  return h(
    "label",
    { class: "switch-row", for: id },
    h("span", { class: "switch-text" }, h("span", null, label), hint ? h("small", null, hint) : null),
    h("span", { class: "switch" }, input, h("span", { class: "switch-knob", "aria-hidden": "true" })),
  );
}

// A segmented choice of a few options: [{value, label}]. Each radio sits, visually hidden,
// inside its own segment, so that focusing it scrolls only what scrolls that segment.
export function segmented({ name, options, value, onchange, label }) {
  const group = h("div", { class: "segmented", role: "radiogroup", "aria-label": label || name });
  for (const option of options) {
    const id = `${name}-${option.value}`;
    group.append(
      h(
        "label",
        { for: id, class: "segment" },
        h("input", {
          type: "radio",
          name,
          id,
          value: option.value,
          checked: option.value === value,
          onchange: () => onchange(option.value),
        }),
        h("span", null, option.label),
      ),
    );
  }
  return group;
}

export function setSegmented(group, value) {
  for (const input of group.querySelectorAll("input")) input.checked = input.value === value;
}
