SELECT a FROM t -- note
select 1.5, 'it''s' /* multi
line */ from x;
