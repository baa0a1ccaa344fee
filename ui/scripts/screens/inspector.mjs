// The protocol inspector: the live table, its filters and the detail dialog.
import { MARKUP, expectNoMarkup, openTab } from "./fixtures.mjs";

const SELF = "192.168.31.24:53317";
const MAC = "192.168.31.52:53317";
const PIXEL = "192.168.31.77:53317";

const TEMPLATES = [
  { protocol: "UDP", direction: "OUT", action: "ANNOUNCE", from: SELF, to: "255.255.255.255:53317", summary: "广播心跳：林的工作站 (pc_windows)", status: "OK" },
  { protocol: "UDP", direction: "IN", action: "DISCOVERED", from: MAC, to: SELF, summary: "发现对端 设计部 MacBook Pro", status: "OK" },
  { protocol: "UDP", direction: "IN", action: "PROBE_REPLY", from: PIXEL, to: SELF, summary: "收到探测回应：小周的 Pixel 8", status: "OK" },
  {
    protocol: "HTTP",
    direction: "OUT",
    action: "SEND_REQUEST",
    from: SELF,
    to: MAC,
    summary: "请求发送 2024 年度品牌手册-终版.pdf (48 MB)",
    status: "PENDING",
    details: { fileId: "5c1e0f2a-7b9d-4e61-a3f8-0d2c9b7e4a11", fileName: "2024 年度品牌手册-终版.pdf", fileSize: 50331648, chunkSize: 2097152, totalChunks: 24, sha256: "9f2c4e71a0b3d8e65f1c2a7b9d0e3f4a5b6c7d8e9f0a1b2c3d4e5f6a7b8c9d0e" },
  },
  { protocol: "HTTP", direction: "IN", action: "ACCEPTED", from: MAC, to: SELF, summary: "对端已接受，开始分片上传", status: "OK", details: { fileId: "5c1e0f2a-7b9d-4e61-a3f8-0d2c9b7e4a11", resumeOffset: 0 } },
  { protocol: "WSS", direction: "OUT", action: "WS_CONNECT", from: SELF, to: `${PIXEL}/chat`, summary: "聊天通道已建立", status: "OK" },
  { protocol: "WSS", direction: "IN", action: "CHAT_TEXT", from: PIXEL, to: SELF, summary: "下午的评审材料发你了", status: "OK", details: { msgId: "0b7f3c2e-1d4a-4e8b-9c6f-5a2d8e7b1c30", type: "text" } },
  { protocol: "FAULT", direction: "OUT", action: "SIMULATE_OFFLINE", from: SELF, to: "*", summary: "模拟突发断网 2.5 秒，传输将自动续传", status: "ERROR", details: "断网模拟：所有发出的分片被丢弃" },
  { protocol: "HTTP", direction: "IN", action: "TRANSFER_COMPLETE", from: MAC, to: SELF, summary: "校验通过 SHA-256 一致：季度报告.pdf", status: "OK" },
  { protocol: "HTTP", direction: "OUT", action: "PAIR_REQUEST", from: SELF, to: PIXEL, summary: "发起 6 位动态码配对", status: "PENDING" },
];

function logs(now = Date.now()) {
  return Array.from({ length: 46 }, (_, i) => {
    const t = TEMPLATES[i % TEMPLATES.length];
    return {
      id: `log-${i}`,
      timestamp: now - i * 2_700,
      protocol: t.protocol,
      direction: t.direction,
      action: t.action,
      fromEndpoint: t.from,
      toEndpoint: t.to,
      endpoint: t.to,
      summary: t.summary,
      status: t.status,
      details: t.details === undefined ? "{}" : typeof t.details === "string" ? t.details : JSON.stringify(t.details),
    };
  });
}

export default [
  {
    name: "inspector",
    answers: () => ({ get_protocol_logs: logs() }),
    async run({ page, shot, fake }) {
      await openTab(page, "inspector", "46 / 46 条");
      await fake.emit("protocol-log", {
        id: "live-1",
        timestamp: Date.now(),
        protocol: "UDP",
        direction: "IN",
        action: "DISCOVERED",
        fromEndpoint: "192.168.31.140:53317",
        toEndpoint: SELF,
        endpoint: SELF,
        summary: `发现对端 ${MARKUP}`,
        status: "OK",
        details: "{}",
      });
      await page.getByText("47 / 47 条").waitFor();
      await shot("table");

      await page.getByRole("button", { name: "WSS", exact: true }).click();
      await page.getByText("9 / 47 条").waitFor();
      await shot("filter-wss");
      await page.getByRole("button", { name: "ALL", exact: true }).click();
      await page.getByPlaceholder("搜索动作、地址或摘要...").fill("probe");
      await page.getByText("5 / 47 条").waitFor();
      await page.getByPlaceholder("搜索动作、地址或摘要...").fill("");

      await page.getByText("SEND_REQUEST").first().click();
      const dialog = page.getByRole("dialog");
      await dialog.getByText("结构化 Payload 详情:").waitFor();
      // Neither Escape nor a click beside the card closes it.
      await page.keyboard.press("Escape");
      await page.mouse.click(8, 300);
      await dialog.waitFor();
      await shot("detail");
      await dialog.getByRole("button", { name: "关闭", exact: true }).click();
      await dialog.waitFor({ state: "detached" });

      await page.getByText("SIMULATE_OFFLINE").first().click();
      await dialog.getByText("断网模拟：所有发出的分片被丢弃").waitFor();
      await shot("detail-raw");
      await expectNoMarkup(page);
    },
  },
  {
    name: "inspector-empty",
    async run({ page, shot }) {
      await openTab(page, "inspector", "暂无符合条件的协议通信报文");
      await page.getByText("0 / 0 条").waitFor();
      await shot("panel");
    },
  },
];
