// The header bar and the settings dialog.
import { SELF_ID } from "./fixtures.mjs";

async function expectText(page, text) {
  await page.getByText(text, { exact: false }).first().waitFor({ state: "visible", timeout: 5000 });
}

// The page's own rules: canvas colour by theme, no selection outside marked elements.
async function checkCanvas(page, theme) {
  const got = await page.evaluate(() => {
    const style = (el) => getComputedStyle(el);
    return {
      dark: document.documentElement.classList.contains("dark"),
      background: style(document.body).backgroundColor,
      bodySelect: style(document.body).userSelect,
      addressSelect: style(document.querySelector(".selectable")).userSelect,
    };
  });
  const want = {
    dark: theme === "dark",
    background: theme === "dark" ? "rgb(25, 24, 22)" : "rgb(250, 248, 245)",
    bodySelect: "none",
    addressSelect: "text",
  };
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    throw new Error(`canvas rules: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  }
}

export default [
  {
    name: "header",
    async run({ page, shot, fake, theme }) {
      await page.locator("#tab-discovery").waitFor({ timeout: 10000 });
      // Three unread messages from a peer while another tab is open.
      for (let i = 1; i <= 3; i++) {
        await fake.emit("chat-message", {
          msgId: `m-${i}`,
          type: "text",
          from: "cv-c3d4-pixel",
          to: SELF_ID,
          content: `下午的评审材料发你了 (${i})`,
          timestamp: Date.now(),
        });
      }
      await page.locator("#tab-chat").getByText("3", { exact: true }).waitFor();
      await page.locator('[data-testid="transfer-running-dot"]').waitFor();
      await expectText(page, "在线 3 台");
      await checkCanvas(page, theme);
      await shot("main");
      await page.locator("#tab-transfer").click();
      await page.locator('#tab-transfer[aria-current="page"]').waitFor();
      await shot("transfer-tab");
    },
  },
  {
    name: "settings",
    async run({ page, shot }) {
      await page.locator("#tab-discovery").waitFor({ timeout: 10000 });
      await page.getByRole("button", { name: "平台设置与故障注入" }).click();
      await page.getByRole("dialog").waitFor();
      await expectText(page, "财务室 ThinkPad");
      await expectText(page, "5 MB/s");
      await shot("dialog");
      await page.getByRole("dialog").locator(".overflow-y-auto").evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await shot("dialog-end");
      // Only its close button and 完成 close it, never a click beside the card.
      await page.mouse.click(8, 300);
      await page.getByRole("dialog").waitFor();
      await page.getByRole("button", { name: "完成" }).click();
      await page.getByRole("dialog").waitFor({ state: "detached" });
    },
  },
  {
    name: "startup-failure",
    answers: () => ({
      get_config: { __error: "数据库无法打开: /home/lin/.local/share/org.corvanta.desktop/corvanta.db (disk I/O error)" },
    }),
    async run({ page, shot }) {
      await expectText(page, "Corvanta 核心未能启动");
      await expectText(page, "disk I/O error");
      await shot("fatal");
    },
  },
  {
    name: "startup-loading",
    scenario: () => ({ delays: { get_self_device: 600000 } }),
    async run({ page, shot }) {
      await expectText(page, "正在启动局域网协议栈…");
      await shot("loading");
    },
  },
];
