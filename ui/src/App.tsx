export function App() {
  return (
    <div className="flex h-full items-center justify-center bg-[#FAF8F5] text-stone-600">正在启动局域网协议栈…</div>
  );
}
