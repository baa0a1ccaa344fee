import { useEffect, useState } from "react";
import { api } from "../../api";
import { getBridge } from "../../api/bridge";

export interface ImagePreviewProps {
  path: string;
  fileName: string;
  onOpen: (src: string) => void;
}

type PreviewState = { path: string; src: string | null; failed: boolean };

/** A received image shown inline, once the back end has admitted its path to the local-file scheme. */
export function ImagePreview({ path, fileName, onOpen }: ImagePreviewProps) {
  // Keyed by path, so a state left from the previous path never shows for the new one.
  const [state, setState] = useState<PreviewState>({ path, src: null, failed: false });
  const current = state.path === path ? state : { path, src: null, failed: false };

  useEffect(() => {
    let live = true;
    setState({ path, src: null, failed: false });
    api.allowPreview(path).then(
      (admitted) => {
        if (!live) return;
        try {
          const src = getBridge().localFileUrl(typeof admitted === "string" ? admitted : path);
          setState({ path, src, failed: false });
        } catch {
          setState({ path, src: null, failed: true });
        }
      },
      () => {
        if (live) setState({ path, src: null, failed: true });
      },
    );
    return () => {
      live = false;
    };
  }, [path]);

  if (current.failed) {
    return (
      <div className="flex h-32 items-center justify-center rounded-lg bg-stone-100 px-4 text-center text-xs text-stone-500 dark:bg-stone-800 dark:text-stone-400">
        图片已不在本机，无法预览
      </div>
    );
  }
  if (current.src === null) {
    return <div className="h-32 animate-pulse rounded-lg bg-stone-200 dark:bg-stone-700" data-testid="image-preview-loading" />;
  }
  const src = current.src;
  return (
    <img
      src={src}
      alt={fileName}
      className="block max-h-64 w-full cursor-zoom-in rounded-lg object-cover"
      onClick={() => onOpen(src)}
      onError={() => setState((s) => (s.path === path ? { path, src: null, failed: true } : s))}
    />
  );
}
