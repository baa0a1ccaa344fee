// The discovery panel with its manual-peer and pair dialogs.
import { MARKUP, expectNoMarkup, markupPeer, peers, selfDevice } from "./fixtures.mjs";

/** The peers as discovery reports them now, so the presence badges read as on a live network. */
function livePeers() {
  const now = Date.now();
  const list = peers(now);
  list[1].lastSeen = now - 1_500;
  return [...list, markupPeer()];
}

/** Fails the step when the page ran the device name or opened a script dialog. */
function guardMarkup(page) {
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    void d.dismiss();
  });
  return async () => {
    if (dialogs.length) throw new Error(`script dialog opened: ${dialogs.join(", ")}`);
    await expectNoMarkup(page);
  };
}

export default [
  {
    name: "discovery",
    answers: () => ({
      list_devices: livePeers(),
      add_manual_peer: { __error: "单播握手失败：192.168.50.23:53317 在 3 秒内无响应" },
      confirm_pair: null,
    }),
    async run({ page, shot: rawShot, fake }) {
      const check = guardMarkup(page);
      const shot = async (label) => {
        await fake.emit("peers-updated", livePeers());
        await rawShot(label);
      };
      await page.getByText("在线对等节点列表 (4)").waitFor({ timeout: 10000 });
      await page.getByRole("heading", { name: MARKUP }).waitFor();
      await shot("panel");
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      await shot("panel-cards");
      await page.evaluate(() => window.scrollTo(0, 0));

      await page.getByRole("button", { name: "手动添加 IP 节点" }).click();
      const manual = page.getByRole("dialog", { name: "手动直连探测 (AP 隔离与网段兜底)" });
      await manual.waitFor();
      await manual.getByPlaceholder("例如: 192.168.1.108").fill("192.168.50.23");
      await manual.getByPlaceholder("留空则用对端上报的名字").fill("会议室投屏盒子");
      await manual.getByRole("button", { name: "开始直连探测" }).click();
      await manual.getByText("单播握手失败").waitFor();
      await shot("manual-refused");
      await manual.getByRole("button", { name: "取消" }).click();

      await fake.emit("pair-prompt", {
        pairId: "pair-incoming",
        code: "482915",
        mode: "incoming",
        targetDevice: peers()[1],
        expiresAt: Date.now() + 60_000,
      });
      await page.getByRole("dialog", { name: "收到配对请求" }).waitFor();
      await shot("pair-incoming");
      await page.getByRole("button", { name: "完全一致 (确认配对)" }).click();
      await page.getByRole("dialog").waitFor({ state: "detached" });

      await fake.emit("pair-prompt", {
        pairId: "pair-requesting",
        code: "031597",
        mode: "requesting",
        targetDevice: markupPeer(),
        expiresAt: Date.now() + 8_000,
      });
      const pair = page.getByRole("dialog", { name: "设备配对与指纹验证" });
      await pair.waitFor();
      await pair.locator('[data-urgent="true"]').waitFor();
      await shot("pair-urgent");
      // It closes by itself at 0 and sends no decision.
      await pair.waitFor({ state: "detached", timeout: 12_000 });
      const decisions = (await fake.calls()).filter((c) => c.cmd === "confirm_pair");
      if (decisions.length !== 1 || decisions[0].args.pairId !== "pair-incoming") {
        throw new Error(`unexpected confirm_pair calls: ${JSON.stringify(decisions)}`);
      }
      await check();
    },
  },
  {
    name: "discovery-empty",
    answers: () => ({
      get_self_device: selfDevice({ isDiscoverable: false }),
      list_devices: [],
      refresh_probe: [],
    }),
    scenario: () => ({ delays: { refresh_probe: 600_000 } }),
    async run({ page, shot }) {
      await page.getByText("未发现其他在线对等设备").waitFor({ timeout: 10000 });
      await page.getByText("隐身模式").waitFor();
      await page.getByRole("button", { name: "主动探测局域网 (UDP Probe)" }).click();
      await page.getByRole("button", { name: "正在扫描对端..." }).waitFor();
      await shot("scanning");
    },
  },
];
