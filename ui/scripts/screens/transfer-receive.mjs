// The transfer and receive tabs: tasks in every status, drag-over, the received-files history,
// a copied path and the removal dialog; and both tabs with nothing in them.
import { MARKUP, expectNoMarkup, markupPeer, openTab, peers as knownPeers, selfDevice } from "./fixtures.mjs";

const SELF = selfDevice();
const [MAC_PEER] = knownPeers();
const MAC = MAC_PEER.name;
const MiB = 1048576;

function peers() {
  const now = Date.now();
  return [{ ...MAC_PEER, lastSeen: now - 2000 }, markupPeer({ type: "android", ip: "192.168.31.77", lastSeen: now - 9000 })];
}
const ODD_ID = markupPeer().id;

function task(over) {
  return {
    fileId: over.fileId,
    fileName: "文件",
    fileSize: 8 * MiB,
    fileType: "application/octet-stream",
    sha256: "",
    chunkSize: 2 * MiB,
    totalChunks: 4,
    completedChunks: 0,
    receivedBytes: 0,
    fromDeviceId: SELF.id,
    fromDeviceName: SELF.name,
    toDeviceId: MAC_PEER.id,
    toDeviceName: MAC,
    direction: "upload",
    status: "pending",
    speedBps: null,
    etaSeconds: null,
    createdAt: Date.now(),
    ...over,
  };
}

const incoming = { fromDeviceId: ODD_ID, fromDeviceName: MARKUP, toDeviceId: SELF.id, toDeviceName: SELF.name, direction: "download" };

function tasks() {
  return [
    task({ fileId: "t1", fileName: "年会现场合影-全员.heic", fileSize: 23.4 * MiB, totalChunks: 12, ...incoming }),
    task({
      fileId: "t2",
      fileName: "2024 年度品牌手册-终版-设计部审阅稿（含附录与印刷出血标注）.pdf",
      fileSize: 48 * MiB,
      totalChunks: 24,
      completedChunks: 15,
      receivedBytes: 30 * MiB,
      status: "transferring",
      speedBps: 6.4 * MiB,
      etaSeconds: 2.8,
    }),
    task({
      fileId: "t3",
      fileName: "产品演示-4K.mp4",
      fileSize: 1.8 * 1024 * MiB,
      chunkSize: 4 * MiB,
      totalChunks: 461,
      completedChunks: 97,
      receivedBytes: 388 * MiB,
      status: "transferring",
      speedBps: 11.2 * MiB,
      etaSeconds: 131,
      ...incoming,
    }),
    task({ fileId: "t4", fileName: "ubuntu-24.04-desktop-amd64.iso", fileSize: 5.7 * 1024 * MiB, chunkSize: 4 * MiB, totalChunks: 1460, status: "negotiating" }),
    task({ fileId: "t5", fileName: "客户端安装包.apk", fileSize: 86 * MiB, totalChunks: 43, status: "pending" }),
    task({
      fileId: "t6",
      fileName: "源码快照.tar.gz",
      fileSize: 212 * MiB,
      totalChunks: 106,
      completedChunks: 40,
      receivedBytes: 80 * MiB,
      status: "paused",
    }),
    task({
      fileId: "t7",
      fileName: "会议纪要.docx",
      fileSize: 1.2 * MiB,
      chunkSize: MiB,
      totalChunks: 2,
      completedChunks: 2,
      receivedBytes: 1.2 * MiB,
      status: "completed",
      hashVerified: true,
      ...incoming,
    }),
    task({
      fileId: "t8",
      fileName: "财务报表-Q3.xlsx",
      fileSize: 3.5 * MiB,
      totalChunks: 2,
      completedChunks: 2,
      receivedBytes: 3.5 * MiB,
      status: "completed",
      hashVerified: false,
      ...incoming,
    }),
    task({
      fileId: "t9",
      fileName: "渲染素材包.zip",
      fileSize: 640 * MiB,
      totalChunks: 320,
      completedChunks: 320,
      receivedBytes: 640 * MiB,
      status: "failed",
      hashVerified: false,
      error: "SHA-256 校验失败：对端计算的摘要与本地不一致，文件已丢弃",
    }),
    task({
      fileId: "t10",
      fileName: "index.tsx",
      fileSize: 18 * 1024,
      chunkSize: MiB,
      totalChunks: 1,
      status: "failed",
      error: "连接对端失败: connection refused",
      ...incoming,
    }),
    task({ fileId: "t11", fileName: "空白.txt", fileSize: 0, totalChunks: 0, status: "cancelled" }),
  ];
}

function receivedFiles() {
  const now = Date.now();
  const base = { fileType: "application/octet-stream", sha256: "ab".repeat(32), exists: true, fromDeviceId: MAC_PEER.id, fromDeviceName: MAC };
  const dir = "/home/lin/Downloads/Corvanta";
  return [
    { ...base, fileId: "r1", fileName: "会议纪要.docx", fileSize: 1.2 * MiB, createdAt: now - 60_000, savedPath: `${dir}/会议纪要.docx` },
    {
      ...base,
      fileId: "r2",
      fileName: "设计部-2024 秋季发布会主视觉-横版-终稿 (2).png",
      fileSize: 14.8 * MiB,
      createdAt: now - 3_600_000,
      savedPath: `${dir}/设计部-2024 秋季发布会主视觉-横版-终稿 (2).png`,
    },
    { ...base, fileId: "r3", fileName: "旧版安装包.apk", fileSize: 72 * MiB, createdAt: now - 86_400_000, savedPath: `${dir}/旧版安装包.apk`, exists: false },
    { ...base, fileId: "r4", fileName: MARKUP, fileSize: 2048, createdAt: now - 2 * 86_400_000, fromDeviceId: ODD_ID, fromDeviceName: "", savedPath: `${dir}/${MARKUP}` },
    { ...base, fileId: "r5", fileName: "季度数据.csv", fileSize: 356 * 1024, createdAt: now - 5 * 86_400_000, fromDeviceId: ODD_ID, fromDeviceName: MARKUP, savedPath: `${dir}/季度数据.csv` },
  ];
}

async function scrollToText(page, text) {
  await page.getByText(text, { exact: true }).first().evaluate((el) => {
    window.scrollTo(0, el.getBoundingClientRect().top + window.scrollY - 80);
  });
}

export default [
  {
    name: "transfer",
    answers: () => ({ list_devices: peers(), list_tasks: tasks(), list_received_files: receivedFiles() }),
    async run({ page, shot }) {
      await openTab(page, "transfer", "P2P 局域网分片极速传输 (F3)");
      await page.getByText("传输任务监控队列 (11)").waitFor();
      await expectNoMarkup(page);
      await shot("top");
      await page.evaluate(() => window.__fake.dragDrop({ type: "over" }));
      await page.getByText("松手即可加入发送队列").waitFor();
      await shot("dragging");
      await page.evaluate(() => window.__fake.dragDrop({ type: "leave" }));
      await scrollToText(page, "传输任务监控队列 (11)");
      await shot("tasks-a");
      await scrollToText(page, "源码快照.tar.gz");
      await shot("tasks-b");
      await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      await shot("tasks-end");
    },
  },
  {
    name: "transfer-empty",
    answers: () => ({ list_devices: [], list_tasks: [] }),
    async run({ page, shot }) {
      await openTab(page, "transfer", "暂无其他设备在线");
      await page.getByText("队列为空，拖入文件或从上方选择即可开始直传").waitFor();
      await shot("screen");
    },
  },
  {
    name: "receive",
    answers: () => ({ list_devices: peers(), list_tasks: [], list_received_files: receivedFiles() }),
    async run({ page, shot }) {
      await openTab(page, "receive", "本地接收管理与存储目录 (F4/F6)");
      await page.getByText("1 个文件已不在磁盘上").waitFor();
      await expectNoMarkup(page);
      await page.getByRole("button", { name: "复制路径" }).first().click();
      await page.getByText("已复制").waitFor();
      const hidden = await page.getByTestId("history-table").evaluate((el) => el.scrollWidth - el.clientWidth);
      if (hidden > 0) throw new Error(`the history table scrolls sideways by ${hidden}px`);
      await shot("history");
      await page.getByRole("button", { name: "移除记录" }).nth(1).click();
      await page.getByRole("dialog", { name: "从列表中移除？" }).waitFor();
      await shot("remove-dialog");
    },
  },
  {
    name: "receive-empty",
    answers: () => ({ list_devices: peers(), list_tasks: [], list_received_files: [] }),
    async run({ page, shot }) {
      await openTab(page, "receive", "暂无接收文件。");
      await shot("screen");
    },
  },
];
