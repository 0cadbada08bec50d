// 登录: sign in to the panel with email and password, or import a subscription URL.

import { describe, openExternal } from "./api.js";
import { busyButton, h, unavailable } from "./dom.js";
import { showError as showFailure } from "./errors.js";
import { normalizePanelUrl } from "./panel.js";
import * as session from "./session.js";
import { get, set, toast } from "./state.js";

export function createAccount() {
  const error = h("p", { class: "form-error", role: "alert", hidden: true });
  const showError = (text) => showFailure(error, text);

  const panelInput = h("input", {
    id: "login-panel",
    type: "url",
    placeholder: "https://panel.example.com",
    autocomplete: "url",
    value: get().settings.panelUrl,
    spellcheck: false,
  });
  const email = h("input", { id: "login-email", type: "email", autocomplete: "username" });
  const password = h("input", {
    id: "login-password",
    type: "password",
    autocomplete: "current-password",
  });
  const remember = h("input", { id: "login-remember", type: "checkbox", checked: true });
  const loginButton = h("button", { class: "btn primary wide", type: "submit" }, "登录");

  const subscriptionInput = h("input", {
    id: "import-url",
    type: "url",
    placeholder: "https://…/api/v1/client/subscribe?token=…",
    spellcheck: false,
  });
  const importButton = h("button", { class: "btn primary wide", type: "submit" }, "导入订阅");

  // The button stays focusable while its work runs; a second submit meanwhile goes nowhere.
  async function busy(button, text, work) {
    if (unavailable(button)) return;
    const done = busyButton(button, text);
    showError("");
    try {
      await work();
    } catch (e) {
      showError(describe(e));
    } finally {
      done();
    }
  }

  const loginForm = h(
    "form",
    {
      novalidate: true,
      class: "form",
      id: "login-form",
      onsubmit: (e) => {
        e.preventDefault();
        busy(loginButton, "正在登录…", async () => {
          await session.signIn({
            panelUrl: panelInput.value,
            email: email.value,
            password: password.value,
            remember: remember.checked,
          });
          password.value = "";
          toast("登录成功");
          set({ screen: "home" });
          session.loadGroups({ prepareIfMissing: true });
        });
      },
    },
    h("label", { class: "field" }, h("span", null, "面板地址"), panelInput),
    h("label", { class: "field" }, h("span", null, "邮箱"), email),
    h("label", { class: "field" }, h("span", null, "密码"), password),
    h("label", { class: "check" }, remember, h("span", null, "记住密码（保存在系统钥匙串）")),
    loginButton,
    h(
      "p",
      { class: "form-links" },
      h("button", { type: "button", class: "link", onclick: () => openPanelPage("/#/register") }, "注册账号"),
      h("button", { type: "button", class: "link", onclick: () => openPanelPage("/#/forgetpassword") }, "忘记密码"),
    ),
  );

  const importForm = h(
    "form",
    {
      novalidate: true,
      class: "form",
      id: "import-form",
      hidden: true,
      onsubmit: (e) => {
        e.preventDefault();
        busy(importButton, "正在导入…", async () => {
          await session.importSubscription(subscriptionInput.value);
          subscriptionInput.value = "";
          toast("订阅已导入");
          set({ screen: "home" });
          session.loadGroups({ prepareIfMissing: true });
        });
      },
    },
    h("p", { class: "muted" }, "没有面板账号时，可以直接导入服务商提供的订阅地址。"),
    h("label", { class: "field" }, h("span", null, "订阅地址"), subscriptionInput),
    importButton,
  );

  function openPanelPage(path) {
    let base;
    try {
      base = normalizePanelUrl(panelInput.value);
    } catch (e) {
      showError(describe(e));
      return;
    }
    openExternal(base + path).catch((e) => showError(describe(e, "打开链接失败")));
  }

  const tabs = [
    { id: "tab-login", label: "账号登录", form: loginForm },
    { id: "tab-import", label: "导入订阅", form: importForm },
  ];
  const tabButtons = tabs.map((tab, index) =>
    h(
      "button",
      {
        type: "button",
        role: "tab",
        id: tab.id,
        class: "tab",
        "aria-selected": index === 0 ? "true" : "false",
        onclick: () => selectTab(index),
      },
      tab.label,
    ),
  );
  function selectTab(index) {
    tabs.forEach((tab, i) => {
      tab.form.hidden = i !== index;
      tabButtons[i].setAttribute("aria-selected", i === index ? "true" : "false");
    });
    showError("");
  }

  const el = h(
    "section",
    { class: "screen account-screen", id: "screen-account", "aria-labelledby": "account-title" },
    h(
      "div",
      { class: "card account-card" },
      h("h2", { id: "account-title" }, "登录 QZ"),
      h("p", { class: "muted" }, "登录服务商的面板账号，或导入订阅地址。"),
      h("div", { class: "tabs", role: "tablist" }, tabButtons),
      loginForm,
      importForm,
      error,
    ),
  );

  return {
    el,
    onShow() {
      // Signing in again (the saved sign-in expired, or 面板地址 changed): the address as it is
      // now set, and the account's e-mail.
      const account = get().account;
      if (!panelInput.value || (account && account.kind === "panel")) panelInput.value = get().settings.panelUrl;
      if (account && account.kind === "panel") {
        if (!email.value) email.value = account.email;
        selectTab(0);
        password.focus({ preventScroll: true });
      }
      showError("");
    },
  };
}
