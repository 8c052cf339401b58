-- Single sign-on discovery and the storage bucket of session recordings.

-- Domains whose people sign in through their organisation's single sign-on. Only the
-- discovery procedure reads it, so no access rule lets anyone select from it directly.
create table public.team_sso_domains (
    domain text primary key check (domain = lower(domain) and position('@' in domain) = 0),
    org_id uuid not null references public.orgs (id) on delete cascade,
    enforce boolean not null default false
);
alter table public.team_sso_domains enable row level security;

-- team_sso_discover: whether a domain signs in with single sign-on, before anyone is signed
-- in. It tells only that, never which organisation.
create function public.team_sso_discover(p_domain text) returns json
    language sql stable security definer set search_path = public as $$
    select json_build_object(
        'sso', exists (select 1 from public.team_sso_domains where domain = lower(btrim(p_domain))),
        'enforce', coalesce((select enforce from public.team_sso_domains
                             where domain = lower(btrim(p_domain))), false))
$$;
revoke execute on function public.team_sso_discover(text) from public;
grant execute on function public.team_sso_discover(text) to anon, authenticated;

-- Encrypted chunks of team session recordings, at "<org>/<recording>/<index>.bin". A member
-- may add chunks under their own organisation's folder; nobody replaces or reads one here.
insert into storage.buckets (id, name, public)
values ('team-recordings', 'team-recordings', false)
on conflict (id) do nothing;

create policy team_recordings_upload on storage.objects for insert to authenticated
    with check (
        bucket_id = 'team-recordings'
        and (storage.foldername(name))[1] in (
            select org_id::text from public.org_members
            where user_id = auth.uid() and not suspended));
