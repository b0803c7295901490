import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import { Button, ChoiceButton, Modal } from './ui';
import { holdDialog, openDialogCount } from './dialogCounter';

describe('shared components', () => {
  it("a caller's class wins over the component's own", () => {
    render(<Button className="rounded-md">x</Button>);
    const cls = screen.getByRole('button').className;
    expect(cls).toContain('rounded-md');
    expect(cls).not.toContain('rounded-xl');
  });

  it('a disabled choice button ignores clicks and says so', () => {
    const click = vi.fn();
    render(
      <ChoiceButton disabled toggle active={false} onClick={click}>
        x
      </ChoiceButton>,
    );
    fireEvent.click(screen.getByRole('button'));
    expect(click).not.toHaveBeenCalled();
    expect(screen.getByRole('button')).toHaveAttribute('aria-disabled', 'true');
    expect(screen.getByRole('button')).toHaveAttribute('aria-pressed', 'false');
  });

  it('a dismissible dialog closes on Escape and on the backdrop, holds a count while open', () => {
    const close = vi.fn();
    const before = openDialogCount();
    const { rerender } = render(
      <Modal open onClose={close} title="Başlık">
        içerik
      </Modal>,
    );
    expect(openDialogCount()).toBe(before + 1);
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.click(screen.getByRole('button', { name: 'Close modal backdrop' }));
    fireEvent.click(screen.getByText('içerik'));
    expect(close).toHaveBeenCalledTimes(2);
    rerender(
      <Modal open={false} onClose={close}>
        içerik
      </Modal>,
    );
    expect(openDialogCount()).toBe(before);
  });

  it('a dialog that is not dismissible has no close button and ignores Escape', () => {
    const close = vi.fn();
    render(
      <Modal open onClose={close} dismissible={false} title="T">
        x
      </Modal>,
    );
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(close).not.toHaveBeenCalled();
    expect(screen.queryByRole('button', { name: /Close/ })).toBeNull();
  });

  it('releasing a dialog count twice lowers it once', () => {
    const before = openDialogCount();
    const a = holdDialog();
    const b = holdDialog();
    a();
    a();
    expect(openDialogCount()).toBe(before + 1);
    b();
    expect(openDialogCount()).toBe(before);
  });
});
