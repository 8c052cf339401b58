-- An account's mark that an administrator made it (mark_account_made_by) is the account's own
-- word, which a stranger who signed up with an invited address can give as well. It opens an
-- invitation to that account only when the account gave it before the invitation was made.
create or replace function public.invites_open_to_caller() returns setof public.org_invites
    language sql stable security definer set search_path = public as $$
    select i.* from public.org_invites i
    join auth.users u on u.id = auth.uid()
    where u.email_confirmed_at is not null
      and lower(i.email) = lower(u.email)
      and i.expires_at > now()
      and (u.created_at < i.created_at
           or coalesce((select s.email_confirmation from public.backend_settings s), false)
           or exists (select 1 from public.made_accounts m
                      where m.user_id = u.id and m.org_id = i.org_id and m.made_by = i.invited_by
                        and m.marked_at < i.created_at))
$$;
