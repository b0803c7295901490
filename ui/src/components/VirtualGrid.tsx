// A grid that renders only the rows in view plus a few on each side.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { scrollbarWidth } from './lists';
import { cn } from './cn';

export interface GridWindow {
  columns: number;
  rows: number;
  pitch: number;
  contentHeight: number;
  first: number;
  last: number;
}

/** Which rows to draw for a scroll box of the given size (last is exclusive). */
export function gridWindow(a: {
  count: number;
  width: number;
  height: number;
  scrollTop: number;
  rowHeight: number;
  gap: number;
  columns: number;
  minItemWidth?: number;
  overscan: number;
}): GridWindow {
  let columns = a.columns;
  if (a.minItemWidth) columns = Math.min(columns, Math.floor((a.width + a.gap) / (a.minItemWidth + a.gap)));
  columns = Math.max(1, columns);
  const rows = Math.ceil(a.count / columns);
  const pitch = a.rowHeight + a.gap;
  const contentHeight = Math.max(0, rows * pitch - a.gap);
  const first = Math.max(0, Math.floor(a.scrollTop / pitch) - a.overscan);
  const last = Math.min(rows, Math.ceil((a.scrollTop + a.height) / pitch) + a.overscan);
  return { columns, rows, pitch, contentHeight, first, last };
}

export interface VirtualGridProps<T> {
  items: T[];
  rowHeight: number;
  itemKey: (item: T) => string;
  renderItem: (item: T) => ReactNode;
  gap?: number;
  columns?: number;
  minItemWidth?: number;
  overscan?: number;
  resetKey?: string;
  onEndReached?: () => void;
  initialScrollOffset?: number;
  onScrollOffset?: (offset: number) => void;
  className?: string;
  dimmed?: boolean;
}

export function VirtualGrid<T>({
  items,
  rowHeight,
  itemKey,
  renderItem,
  gap = 8,
  columns = 1,
  minItemWidth,
  overscan = 3,
  resetKey,
  onEndReached,
  initialScrollOffset,
  onScrollOffset,
  className,
  dimmed,
}: VirtualGridProps<T>) {
  const box = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState<{ width: number; height: number } | undefined>();
  const [scrollTop, setScrollTop] = useState(0);
  const initialApplied = useRef(false);
  const reserve = useRef(scrollbarWidth());

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setSize({ width: Math.max(0, el.offsetWidth - reserve.current), height: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // The saved offset comes back once, as soon as the width is known.
  useLayoutEffect(() => {
    if (!size || initialApplied.current) return;
    initialApplied.current = true;
    if (initialScrollOffset && box.current) {
      box.current.scrollTop = initialScrollOffset;
      setScrollTop(box.current.scrollTop);
    }
  }, [size, initialScrollOffset]);

  const firstReset = useRef(true);
  useLayoutEffect(() => {
    if (firstReset.current) {
      firstReset.current = false;
      return;
    }
    if (box.current) box.current.scrollTop = 0;
    setScrollTop(0);
  }, [resetKey]);

  const win = size
    ? gridWindow({ count: items.length, width: size.width, height: size.height, scrollTop, rowHeight, gap, columns, minItemWidth, overscan })
    : undefined;
  const ready = !!win && (!minItemWidth || size!.width > 0);
  const endVisible = ready && win.rows > 0 && win.last >= win.rows && size!.height > 0;
  const endRef = useRef(onEndReached);
  endRef.current = onEndReached;
  useEffect(() => {
    if (endVisible) endRef.current?.();
  }, [endVisible, win?.rows]);

  const rows: ReactNode[] = [];
  if (ready)
    for (let r = win.first; r < win.last; r++) {
      const slice = items.slice(r * win.columns, (r + 1) * win.columns);
      rows.push(
        <div
          key={r}
          role="row"
          className="absolute right-0 left-0 grid"
          style={{ top: r * win.pitch, height: rowHeight, gap, gridTemplateColumns: `repeat(${win.columns}, minmax(0, 1fr))` }}
        >
          {slice.map((item) => (
            <div key={itemKey(item)} role="gridcell" className="min-w-0">
              {renderItem(item)}
            </div>
          ))}
        </div>,
      );
    }

  return (
    <div
      ref={box}
      role="grid"
      className={cn('relative h-full overflow-y-auto', className)}
      onScroll={(e) => {
        const top = e.currentTarget.scrollTop;
        setScrollTop(top);
        onScrollOffset?.(top);
      }}
    >
      <div className={cn('relative transition-opacity', dimmed && 'pointer-events-none opacity-50')} style={{ height: win?.contentHeight ?? 0 }}>
        {rows}
      </div>
    </div>
  );
}
