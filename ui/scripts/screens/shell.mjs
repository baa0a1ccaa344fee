// The header bar and the settings dialog.
import { SELF_ID } from "./fixtures.mjs";

async function expectText(page, text) {
  await page.getByText(text, { exact: false }).first().waitFor({ state: "visible", timeout: 5000 });
}

export default [
  {
    name: "header",
    async run({ page, shot, fake }) {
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
    },
  },
];
