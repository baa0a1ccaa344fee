// The chat tab: a conversation with text, a received photo, file cards and the typing line;
// the photo in the full-window viewer; an empty conversation.
import { MARKUP, SELF_ID, expectNoMarkup, markupPeer, openTab, peers } from "./fixtures.mjs";

const PEER_ID = "cv-a1b2-macbook";
const PHOTO_PATH = "/home/lin/Downloads/Corvanta/IMG_2041.JPG";

// A landscape drawn as SVG stands in for the received photo.
const PHOTO = `data:image/svg+xml,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1500 1000">
<defs>
<linearGradient id="sky" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#1e3a5f"/><stop offset="0.45" stop-color="#f2994a"/><stop offset="0.62" stop-color="#f9d27a"/></linearGradient>
<linearGradient id="lake" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#f6c177"/><stop offset="1" stop-color="#243b55"/></linearGradient>
<radialGradient id="sun" cx="0.5" cy="0.5" r="0.5"><stop offset="0" stop-color="#fff7d6"/><stop offset="0.6" stop-color="#ffd27f"/><stop offset="1" stop-color="#ffd27f" stop-opacity="0"/></radialGradient>
</defs>
<rect width="1500" height="640" fill="url(#sky)"/>
<circle cx="980" cy="560" r="170" fill="url(#sun)"/>
<path d="M0 600 L180 430 L330 540 L520 330 L700 520 L860 400 L1040 560 L1230 380 L1500 590 L1500 660 L0 660 Z" fill="#4a3b5c"/>
<path d="M0 640 L240 520 L420 610 L640 480 L900 620 L1120 520 L1500 640 L1500 680 L0 680 Z" fill="#2f2a44"/>
<rect y="660" width="1500" height="340" fill="url(#lake)"/>
<ellipse cx="980" cy="720" rx="140" ry="14" fill="#fff1c1" opacity="0.7"/>
<ellipse cx="980" cy="760" rx="90" ry="8" fill="#fff1c1" opacity="0.5"/>
<ellipse cx="980" cy="800" rx="50" ry="5" fill="#fff1c1" opacity="0.35"/>
<path d="M0 1000 L0 860 Q160 820 320 900 T700 1000 Z" fill="#1b2433"/>
</svg>`)}`;

function conversation(now) {
  const from = PEER_ID;
  const min = 60_000;
  return [
    { msgId: "c1", type: "text", from, to: SELF_ID, content: "在吗？下午评审的海报初稿我刚导出来了", timestamp: now - 42 * min },
    { msgId: "c2", type: "text", from: SELF_ID, to: from, content: "在的，直接发过来吧，我在工位", timestamp: now - 41 * min, status: "delivered" },
    {
      msgId: "c3",
      type: "file_card",
      from,
      to: SELF_ID,
      content: "",
      timestamp: now - 40 * min,
      fileMetadata: { fileId: "rf-1", fileName: "IMG_2041.JPG", fileSize: 3_482_112, fileType: "application/octet-stream" },
      localPath: PHOTO_PATH,
    },
    {
      msgId: "c4",
      type: "text",
      from,
      to: SELF_ID,
      content: "配色按上次说的换成暖色调了。\n另外把完整的排版说明也一起给你，字号都标在里面了",
      timestamp: now - 39 * min,
    },
    {
      msgId: "c5",
      type: "file_card",
      from,
      to: SELF_ID,
      content: "",
      timestamp: now - 38 * min,
      fileMetadata: { fileId: "rf-2", fileName: "海报排版说明-v3.pdf", fileSize: 1_245_184, fileType: "application/pdf" },
      localPath: "/home/lin/Downloads/Corvanta/海报排版说明-v3.pdf",
    },
    {
      msgId: "c6",
      type: "file_card",
      from: SELF_ID,
      to: from,
      content: "",
      timestamp: now - 12 * min,
      fileMetadata: { fileId: "sf-1", fileName: "2024 年度品牌手册-终版.pdf", fileSize: 48 * 1048576, fileType: "application/pdf" },
    },
    { msgId: "c7", type: "text", from: SELF_ID, to: from, content: "收到，效果很好。品牌手册也传你一份，晚点对一下字体", timestamp: now - 2 * min },
  ];
}

export default {
  name: "chat",
  answers() {
    const now = Date.now();
    return {
      list_devices: [
        ...peers(now),
        markupPeer({ ip: "192.168.31.99", lastSeen: now - 1_000 }),
      ],
      get_chat_history: conversation(now),
      allow_preview: { __echo: "path" },
      reveal_in_folder: null,
      send_typing: null,
    };
  },
  scenario() {
    return { localFiles: { [PHOTO_PATH]: PHOTO } };
  },
  async run({ page, shot, fake }) {
    await openTab(page, "chat");
    const photo = page.getByRole("img", { name: "IMG_2041.JPG" });
    await photo.waitFor();
    await page.waitForFunction(() => {
      const img = document.querySelector('img[alt="IMG_2041.JPG"]');
      return img instanceof HTMLImageElement && img.complete && img.naturalWidth > 0;
    });
    await page.getByText(MARKUP, { exact: true }).first().waitFor();
    await expectNoMarkup(page);
    await page.getByText("在文件夹中显示").first().waitFor();
    // The photo in view, then the end of the conversation with the peer typing.
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.waitForTimeout(600); // the smooth scroll to the newest message ends
    await photo.evaluate((el) => el.scrollIntoView({ block: "start" }));
    await page.evaluate(() => window.scrollTo(0, 0));
    await shot("conversation");
    await page.getByRole("textbox").fill("字体用思源黑体 Medium 就行");
    await fake.emit("chat-typing", PEER_ID);
    await page.getByText("设计部 MacBook Pro 正在输入消息...").waitFor();
    await shot("conversation-end");

    await photo.click();
    const viewer = page.getByRole("dialog", { name: "IMG_2041.JPG" });
    await viewer.waitFor();
    await shot("viewer");
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "detached" });

    await page.evaluate(() => window.__fake.answer("get_chat_history", []));
    await page.getByRole("button", { name: /机房打印服务器/ }).click();
    await page.getByText("局域网 WebSocket 全双工通道").waitFor();
    // An empty conversation shows only its placeholder, also while the peer types.
    await fake.emit("chat-typing", "cv-e5f6-nas");
    await page.waitForTimeout(100);
    if ((await page.getByText(/正在输入消息/).count()) !== 0) throw new Error("typing line in an empty conversation");
    await shot("empty");
  },
};
