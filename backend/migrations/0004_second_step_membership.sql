-- The membership tests that the organisation rules ask (is_org_member, is_org_admin,
-- shares_org_with) answer only once the caller has passed the second sign-in step, so every
-- rule built on them, now or later, takes the same guard as the rules of 0003_second_step.
-- A later change to these functions must keep the public.second_step_passed() test.

create or replace function public.is_org_member(p_org uuid) returns boolean
    language sql stable security definer set search_path = public as $$
    select public.second_step_passed()
       and exists (select 1 from public.org_members
                   where org_id = p_org and user_id = auth.uid() and not suspended)
$$;

create or replace function public.is_org_admin(p_org uuid) returns boolean
    language sql stable security definer set search_path = public as $$
    select public.second_step_passed()
       and exists (select 1 from public.org_members
                   where org_id = p_org and user_id = auth.uid() and not suspended
                     and role in ('owner', 'admin'))
$$;

create or replace function public.shares_org_with(p_user uuid) returns boolean
    language sql stable security definer set search_path = public as $$
    select public.second_step_passed()
       and exists (select 1 from public.org_members mine
                   join public.org_members theirs on theirs.org_id = mine.org_id
                   where mine.user_id = auth.uid() and not mine.suspended
                     and theirs.user_id = p_user)
$$;
