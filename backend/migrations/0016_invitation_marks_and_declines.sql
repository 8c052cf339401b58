-- Two gaps in the invitation rules of 0015:
-- - An account's mark that an administrator made it opened a re-invitation made after the
--   mark, though the address's first invitation came before the account: a stranger who
--   signed up with an invited address and named the inviting administrator took the
--   re-invitation. The mark now counts only when it came before the address's first
--   invitation by the organisation, as the account's own date does.
-- - A decline and a re-invitation of the same address at the same moment: the re-invitation
--   looked for a decline before the decline was committed, then waited on the invitation the
--   decline removed and went in after it. The decline now takes the organisation's
--   invitation lock first, so the re-invitation waits for it and then sees it.

create or replace function public.invites_open_to_caller() returns setof public.org_invites
    language sql stable security definer set search_path = public as $$
    select i.* from public.org_invites i
    join auth.users u on u.id = auth.uid()
    where u.email_confirmed_at is not null
      and lower(i.email) = lower(u.email)
      and i.expires_at > now()
      and (u.created_at < coalesce(i.first_invited_at, i.created_at)
           or coalesce((select s.email_confirmation from public.backend_settings s), false)
           or exists (select 1 from public.made_accounts m
                      where m.user_id = u.id and m.org_id = i.org_id and m.made_by = i.invited_by
                        and m.marked_at < coalesce(i.first_invited_at, i.created_at)))
      and exists (select 1 from public.org_members a
                  where a.org_id = i.org_id and a.user_id = i.invited_by and not a.suspended
                    and a.role in ('owner', 'admin'))
      and public.address_vouched_by_sign_in()
$$;

create or replace function public.decline_invite(p_invite uuid) returns void
    language plpgsql security definer set search_path = public as $$
declare
    invite public.org_invites;
    org uuid;
begin
    if auth.uid() is null then
        raise exception 'not_signed_in' using errcode = '42501';
    end if;
    perform public.require_second_step();
    -- The lock limit_invite takes for the organisation, before the invitation goes.
    select i.org_id into org from public.invites_open_to_caller() i where i.id = p_invite;
    if org is not null then
        perform pg_advisory_xact_lock(hashtextextended('org_invite:' || org::text, 0));
    end if;
    delete from public.org_invites
    where id = p_invite and id in (select id from public.invites_open_to_caller())
    returning * into invite;
    if not found then
        raise exception 'invite_not_found' using errcode = '42501',
            hint = 'The invitation has expired or was withdrawn.';
    end if;
    insert into public.org_invite_declines (org_id, email) values (invite.org_id, lower(invite.email))
    on conflict (org_id, email) do update set declined_at = now();
end
$$;
