// The machine page's dialogs: nickname, hardware and installed software.
import { useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { keys, service } from '../api/catalogue';
import { invalidateLeaseData } from '../api/queryClient';
import type { Machine } from '../api/records';
import { formatDateTime, formatTimeAgo } from '../i18n/format';
import { useLang } from '../i18n/lang';
import { useTexts } from '../i18n/texts';
import { Button, Input, Modal } from '../components/ui';
import { cpuParts, vramText } from '../catalogue/cards';
import { softwareMatches } from './rent';

export const NICKNAME_MAX = 20;

export function NicknameDialog({ machine, onClose }: { machine: Machine; onClose: () => void }) {
  const t = useTexts();
  const client = useQueryClient();
  const current = machine.nickname?.trim() ?? '';
  const [text, setText] = useState(current);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const save = async (nickname: string | null) => {
    setBusy(true);
    setFailed(false);
    try {
      const answer = await service.setNickname(machine.id, nickname);
      client.setQueryData<Machine>(keys.renterMachine(machine.id), (old) =>
        old ? { ...old, ...answer, nickname: answer && typeof answer.nickname === 'string' ? answer.nickname : null } : old,
      );
      void invalidateLeaseData(client);
      onClose();
    } catch {
      setFailed(true);
      setBusy(false);
    }
  };
  const trimmed = text.trim();
  const canSave = !busy && trimmed !== current;
  return (
    <Modal
      open
      onClose={onClose}
      title={t.nicknameTitle}
      subtitle={t.nicknameSubtitle}
      panelClassName="max-w-md"
      footer={
        <div className="flex justify-between gap-2">
          <Button variant="ghost" disabled={busy || current === ''} onClick={() => void save(null)}>
            {t.nicknameRemove}
          </Button>
          <div className="flex gap-2">
            <Button variant="outline" onClick={onClose}>
              {t.nicknameCancel}
            </Button>
            <Button disabled={!canSave} onClick={() => void save(trimmed === '' ? null : trimmed)}>
              {t.nicknameSave}
            </Button>
          </div>
        </div>
      }
    >
      <label className="flex flex-col gap-2 text-[13px] text-gray-300">
        {t.nicknameLabel}
        <Input
          autoFocus
          spellCheck={false}
          maxLength={NICKNAME_MAX}
          value={text}
          placeholder={machine.name}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.nativeEvent.isComposing && canSave) void save(trimmed === '' ? null : trimmed);
          }}
        />
      </label>
      <div className="mt-1 text-right text-[11px] text-gray-500">{t.nicknameCount(text.length, NICKNAME_MAX)}</div>
      {failed && (
        <p role="alert" className="mt-2 text-[13px] text-red-300">
          {t.nicknameFailed}
        </p>
      )}
    </Modal>
  );
}

export function HardwareDialog({ machine, onClose }: { machine: Machine; onClose: () => void }) {
  const t = useTexts();
  const cpu = cpuParts(machine.cpu, machine.cpuCores);
  const tiles: [string, string, string | null][] = [
    [t.specGpu, machine.gpu?.trim() || '—', vramText(machine.gpuVramMb)],
    [t.specCpu, cpu.model || '—', cpu.cores !== null ? t.specCores(cpu.cores) : null],
    [t.specRam, `${machine.ramGb} GB`, null],
    [t.specDisk, machine.disk || '—', null],
  ];
  return (
    <Modal open onClose={onClose} title={t.specsTitle} panelClassName="max-w-lg">
      <div className="grid grid-cols-2 gap-3">
        {tiles.map(([label, value, sub]) => (
          <div key={label} className="rounded-xl border border-white/10 bg-white/[0.03] p-3">
            <div className="text-[12px] text-gray-500">{label}</div>
            <div className="mt-1 text-[14px] text-white">{value}</div>
            {sub && <div className="text-[12px] text-gray-400">{sub}</div>}
          </div>
        ))}
      </div>
    </Modal>
  );
}

export function SoftwareDialog({ machine, onClose }: { machine: Machine; onClose: () => void }) {
  const t = useTexts();
  const lang = useLang();
  const [search, setSearch] = useState('');
  const list = Array.isArray(machine.software) ? machine.software : [];
  const hits = list.filter((s) => softwareMatches(s.name, search));
  const groups: [string, typeof hits][] = [
    [t.softwareGames, hits.filter((s) => s.kind === 'game')],
    [t.softwarePrograms, hits.filter((s) => s.kind !== 'game')],
  ];
  const updated = machine.softwareUpdatedAt;
  return (
    <Modal
      open
      onClose={onClose}
      title={t.softwareTitle}
      subtitle={
        <span title={updated ? formatDateTime(updated, lang) : undefined}>{t.softwareUpdated(updated ? formatTimeAgo(updated, Date.now(), lang) : '—')}</span>
      }
      panelClassName="max-w-lg"
    >
      <Input autoFocus disabled={list.length === 0} value={search} placeholder={t.softwareSearch} onChange={(e) => setSearch(e.target.value)} />
      <div className="mt-4 flex flex-col gap-4" data-testid="software-groups">
        {list.length === 0 ? (
          <p className="text-[13px] text-gray-500">{updated ? t.softwareEmpty : t.softwareNeverListed}</p>
        ) : hits.length === 0 ? (
          <p className="text-[13px] text-gray-500">{t.softwareNoMatch(search.trim())}</p>
        ) : (
          groups
            .filter(([, items]) => items.length > 0)
            .map(([label, items]) => (
              <div key={label}>
                <div className="text-[12px] font-medium text-gray-400">
                  {label} ({items.length})
                </div>
                <div className="mt-2 flex flex-wrap gap-1.5">
                  {items.map((s) => (
                    <span key={s.id} className="rounded-md border border-white/10 bg-white/5 px-2 py-0.5 text-[12px] text-gray-200">
                      {s.name}
                    </span>
                  ))}
                </div>
              </div>
            ))
        )}
      </div>
    </Modal>
  );
}
