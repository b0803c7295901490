import { useQuery } from '@tanstack/react-query';
import { Link } from '@tanstack/react-router';
import { keys, service } from '../api/catalogue';
import { machineDisplayName, type Machine } from '../api/records';
import { formatPrice } from '../i18n/format';
import { useLang } from '../i18n/lang';
import { useTexts } from '../i18n/texts';
import { Badge, LoadFailure, Spinner } from '../components/ui';

function statusOf(m: Machine): 'free' | 'busy' | 'offline' {
  return m.status === 'available' ? 'free' : m.status === 'rented' ? 'busy' : 'offline';
}

export function CatalogueScreen() {
  const t = useTexts();
  const lang = useLang();
  const filter = {};
  const q = useQuery({ queryKey: keys.renterMachines(filter), queryFn: () => service.machinesPage(filter), staleTime: Infinity, gcTime: Infinity });
  if (q.isPending)
    return (
      <div className="flex h-full items-center justify-center">
        <Spinner />
      </div>
    );
  if (q.isError)
    return (
      <div className="flex h-full items-center justify-center">
        <LoadFailure title={t.machinesLoadFailed} retrying={q.isFetching} onRetry={() => void q.refetch()} />
      </div>
    );
  return (
    <div className="grid grid-cols-3 gap-4 p-5" data-testid="machine-list">
      {q.data.items.map((m) => {
        const status = statusOf(m);
        return (
          <Link
            key={m.id}
            to="/machines/$machineId"
            params={{ machineId: m.id }}
            className="rounded-xl border border-white/10 bg-card p-4 transition-colors hover:border-white/20"
          >
            <div className="flex items-start justify-between gap-2">
              <div className="truncate text-[15px] font-semibold text-white">{machineDisplayName(m)}</div>
              <Badge variant={status === 'free' ? 'success' : status === 'busy' ? 'warning' : 'ghost'}>{t.cardStatus[status]}</Badge>
            </div>
            <div className="mt-3 text-[13px] text-gray-400">
              {t.cardGpu}: <span className="text-gray-200">{m.gpu || t.cardNoGpu}</span>
            </div>
            <div className="text-[13px] text-gray-400">
              {t.cardCpu}: <span className="text-gray-200">{m.cpu}</span>
            </div>
            <div className="mt-3 font-mono text-[14px] text-cyan-300">
              {formatPrice(m.hourlyRateMinor, lang)} {t.periodUnit.hour}
            </div>
          </Link>
        );
      })}
    </div>
  );
}
