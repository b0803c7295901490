// Helpers of the paged lists and the machine grid.

let measured: number | undefined;

/** Width of a scrollbar, measured once (0 when it cannot be measured). */
export function scrollbarWidth(): number {
  if (measured !== undefined) return measured;
  try {
    const probe = document.createElement('div');
    probe.style.cssText = 'position:absolute;top:-9999px;width:100px;height:100px;overflow:scroll';
    document.body.appendChild(probe);
    measured = Math.max(0, probe.offsetWidth - probe.clientWidth);
    probe.remove();
  } catch {
    measured = 0;
  }
  return measured;
}

/** A list container is pulled right so its scrollbar sits beside the content's edge. */
export function listPull(scrollbar: number) {
  return { marginRight: -(16 + scrollbar), paddingRight: 16 };
}

/** The machine grid's pull for a gap g: min(g, g/2 + w/2), w the scrollbar width or 13 when 0. */
export function gridPull(gap: number, scrollbar: number) {
  const w = scrollbar || 13;
  const pull = Math.min(gap, gap / 2 + w / 2);
  return { marginRight: -pull, paddingRight: Math.max(0, pull - scrollbar) };
}
