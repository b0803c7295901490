import { useQuery } from '@tanstack/react-query';
import { useParams } from '@tanstack/react-router';
import { ApiError } from '../api/client';
import { keys, service } from '../api/catalogue';
import { machineDisplayName } from '../api/records';
import { retryDelay, shouldRetry } from '../api/queryClient';
import { useTexts } from '../i18n/texts';
import { EmptyState, Spinner } from '../components/ui';
import { AlertCircleIcon } from '../components/icons';

export function MachineScreen() {
  const t = useTexts();
  const { machineId } = useParams({ from: '/app/machines/$machineId' });
  const q = useQuery({
    queryKey: keys.renterMachine(machineId),
    queryFn: () => service.machine(machineId),
    retry: (n, err) => !(err instanceof ApiError && err.status === 404) && shouldRetry(n, err, 3),
    retryDelay,
    meta: { expectedCodes: ['not_found'] },
  });
  return (
    <div className="p-5">
      <div>
        {q.isPending ? (
          <Spinner />
        ) : q.isError ? (
          <EmptyState icon={<AlertCircleIcon size={20} />} title={t.machineGone} description={t.machineGoneSub} />
        ) : (
          <h1 className="text-xl font-semibold text-white">{machineDisplayName(q.data)}</h1>
        )}
      </div>
    </div>
  );
}
