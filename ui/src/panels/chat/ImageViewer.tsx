import { useEffect, useRef } from "react";
import { FolderOpen, X } from "lucide-react";

export interface ViewerImage {
  src: string;
  fileName: string;
  localPath: string;
}

export interface ImageViewerProps {
  image: ViewerImage;
  onClose: () => void;
  onReveal: (path: string) => void;
}

/** A received image over the whole window; Esc, the close button or the backdrop close it. */
export function ImageViewer({ image, onClose, onReveal }: ImageViewerProps) {
  // Only a click that began on the backdrop: a drag from the image that ends beside it is not one.
  const pressedBackdropRef = useRef(false);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label={image.fileName}
      data-testid="image-viewer-backdrop"
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/85 p-16"
      onMouseDown={(e) => {
        pressedBackdropRef.current = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        if (e.target === e.currentTarget && pressedBackdropRef.current) onClose();
      }}
    >
      <div className="pointer-events-none absolute top-5 right-20 left-20 flex justify-center">
        <span className="max-w-full truncate rounded-full bg-black/40 px-4 py-1.5 text-sm font-medium text-white/90">
          {image.fileName}
        </span>
      </div>
      <button
        type="button"
        title="关闭 (Esc)"
        aria-label="关闭 (Esc)"
        onClick={(e) => {
          e.stopPropagation();
          onClose();
        }}
        className="absolute top-4 right-4 flex h-10 w-10 items-center justify-center rounded-full bg-white/10 text-white transition-colors hover:bg-white/20"
      >
        <X className="h-5 w-5" aria-hidden />
      </button>
      <img
        src={image.src}
        alt={image.fileName}
        className="max-h-full max-w-full rounded-lg object-contain shadow-2xl"
        onClick={(e) => e.stopPropagation()}
      />
      <button
        type="button"
        onClick={(e) => {
          e.stopPropagation();
          onReveal(image.localPath);
        }}
        className="absolute bottom-5 left-1/2 flex -translate-x-1/2 items-center gap-2 rounded-full bg-white/10 px-4 py-2 text-sm font-medium text-white transition-colors hover:bg-white/20"
      >
        <FolderOpen className="h-4 w-4" aria-hidden />
        在文件夹中显示
      </button>
    </div>
  );
}
